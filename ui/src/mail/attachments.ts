// What the attachment strip shows: safe display names, sizes, and which files are never
// saved or opened.

const BLOCKED_EXTENSIONS = new Set(
  'exe msi msix msixbundle appx appxbundle bat cmd com scr pif cpl ps1 psm1 vbs vbe js jse wsf wsh hta jar lnk reg inf dll sys application gadget msc msp mst scf url iso img vhd vhdx sh run bin deb rpm appimage flatpakref desktop apk aab xapk app pkg command scpt dmg vb wsc chm msh msh1 msh2 mshxml ps1xml psc1 settingcontent-ms library-ms search-ms searchconnector-ms diagcab xbap one py pyw'.split(' '),
);
const BLOCKED_TYPES = new Set([
  'application/x-msdownload',
  'application/x-msdos-program',
  'application/x-ms-installer',
  'application/x-executable',
  'application/x-sh',
  'application/vnd.android.package-archive',
  'application/java-archive',
]);

/** The file name without invisible and direction-changing characters. */
export function shownName(name: string): string {
  return name.replace(/[\u200B-\u200F\u202A-\u202E\u2066-\u2069\uFEFF\u00AD]/g, '');
}

export function extensionOf(name: string): string | null {
  const cleaned = shownName(name)
    .replace(/[\u0000-\u001F\u007F-\u009F]/g, '')
    .toLowerCase()
    .trim();
  // Trailing dots and blanks are dropped by walking back from the end: a pattern anchored at
  // the end tries again from every dot or blank of a long run, quadratic on a hostile name.
  let end = cleaned.length;
  while (end > 0 && /[.\s]/.test(cleaned[end - 1])) end--;
  const dot = end === 0 ? -1 : cleaned.lastIndexOf('.', end - 1);
  return dot < 0 ? null : cleaned.slice(dot + 1, end);
}

export function isBlockedAttachment(name: string, mimeType: string): boolean {
  const extension = extensionOf(name);
  return (extension !== null && BLOCKED_EXTENSIONS.has(extension)) || BLOCKED_TYPES.has(mimeType.toLowerCase());
}

/** "512 bytes", "12 KB", "3.4 MB": one decimal only below 10, and from MB up. */
export function sizeText(bytes: number, longBytes: (count: number) => string): string {
  if (bytes < 1000) return longBytes(bytes);
  const units = ['KB', 'MB', 'GB', 'TB'];
  let value = bytes / 1000;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit++;
  }
  const decimals = value < 10 && unit >= 1 ? 1 : 0;
  return `${value.toFixed(decimals)} ${units[unit]}`;
}
