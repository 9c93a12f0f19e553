// What the attachment strip shows: safe display names, sizes, and which files are never
// saved or opened.

// Everything the backend refuses to fetch, open or save by name or type is shown blocked here
// too, so that no file offers an Open or Save the backend will only refuse.
const BLOCKED_EXTENSIONS = new Set(
  [
    'exe msi msix msixbundle appx appxbundle bat cmd com scr pif cpl ps1 psm1 vbs vbe js jse wsf wsh hta jar lnk',
    'reg inf dll sys application gadget msc msp mst scf url iso img vhd vhdx sh run bin deb rpm appimage',
    'flatpakref desktop apk aab xapk app pkg command scpt dmg vb wsc chm msh msh1 msh2 mshxml ps1xml psc1',
    'settingcontent-ms library-ms search-ms searchconnector-ms diagcab xbap one py pyw',
    'tool terminal mpkg prefpane saver wdgt workflow action fileloc scptd applescript osax kext dylib plugin',
    'bundle jnlp ws appref-ms sct xll bash zsh ksh csh tcsh fish kdelnk',
  ]
    .join(' ')
    .split(' '),
);
const BLOCKED_TYPES = new Set([
  'application/x-msdownload',
  'application/x-msdos-program',
  'application/x-ms-installer',
  'application/x-msi',
  'application/x-executable',
  'application/x-mach-binary',
  'application/x-mach-o-executable',
  'application/x-sharedlib',
  'application/vnd.apple.installer+xml',
  'application/x-sh',
  'application/x-shellscript',
  'text/x-sh',
  'text/x-shellscript',
  'application/x-csh',
  'application/x-desktop',
  'application/vnd.android.package-archive',
  'application/java-archive',
  'application/x-java-archive',
  'application/x-java-jnlp-file',
  'application/hta',
  'application/x-ms-shortcut',
  'application/x-bat',
]);

/** The file name without invisible and direction-changing characters. */
export function shownName(name: string): string {
  return name.replace(/[\u200B-\u200F\u202A-\u202E\u2066-\u2069\uFEFF\u00AD]/g, '');
}

export function extensionOf(name: string): string | null {
  // The Arabic letter mark goes too, as the backend drops it before it reads the extension.
  const cleaned = shownName(name)
    .replace(/[\u0000-\u001F\u007F-\u009F\u061C]/g, '')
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
  // The type without its parameters ("; name=…"), as the backend reads it.
  const type = mimeType.split(';')[0].trim().toLowerCase();
  return (extension !== null && BLOCKED_EXTENSIONS.has(extension)) || BLOCKED_TYPES.has(type);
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
