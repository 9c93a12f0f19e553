// Font choices per platform. A theme or a stored setting names fonts by id; an id the
// platform lacks falls back to the nearest choice it has.
export type Platform = 'windows' | 'linux' | 'android' | 'macos' | 'other';
export type FontKind = 'sans' | 'serif' | 'mono';

export interface FontChoice {
  id: string;
  /** Null for the platform's own system font of this kind. */
  label: string | null;
  kind: FontKind;
  stack: string;
  /** The family whose presence decides whether the choice is offered; null when always there. */
  family: string | null;
}

type FontPlatform = 'linux' | 'windows' | 'android' | 'macos';

export const GENERIC_STACKS: Record<FontPlatform, Record<FontKind, string>> = {
  linux: {
    sans: 'system-ui, "Adwaita Sans", Cantarell, Inter, "Noto Sans", "DejaVu Sans", sans-serif',
    serif: '"Noto Serif", "DejaVu Serif", "Liberation Serif", serif',
    mono: '"Adwaita Mono", "DejaVu Sans Mono", "Noto Sans Mono", "Liberation Mono", monospace',
  },
  windows: {
    sans: '"Segoe UI Variable Text", "Segoe UI Variable", "Segoe UI", system-ui, sans-serif',
    serif: 'Georgia, "Times New Roman", serif',
    mono: '"Cascadia Mono", Consolas, "Courier New", monospace',
  },
  android: {
    sans: 'system-ui, Roboto, sans-serif',
    serif: '"Noto Serif", serif',
    mono: '"Roboto Mono", "Droid Sans Mono", monospace',
  },
  macos: {
    sans: '-apple-system, system-ui, sans-serif',
    serif: "ui-serif, 'New York', Georgia, serif",
    mono: "ui-monospace, 'SF Mono', Menlo, monospace",
  },
};

/** "Trebuchet MS" → "trebuchetMS": the id under which a named family is stored. */
export function familyId(family: string): string {
  const joined = family.replace(/\s+/g, '');
  return joined.charAt(0).toLowerCase() + joined.slice(1);
}

function fontPlatform(platform: string): FontPlatform {
  return platform === 'linux' || platform === 'android' || platform === 'macos' ? platform : 'windows';
}

function named(platform: FontPlatform, family: string, kind: FontKind, id = familyId(family)): FontChoice {
  const quote = platform === 'macos' ? "'" : '"';
  return { id, label: family, kind, stack: `${quote}${family}${quote}, ${GENERIC_STACKS[platform][kind]}`, family };
}

function systemChoice(platform: FontPlatform, id: string, kind: FontKind, label: string | null = null): FontChoice {
  return { id, label, kind, stack: GENERIC_STACKS[platform][kind], family: null };
}

function buildLists(): Record<FontPlatform, FontChoice[]> {
  const linux: FontChoice[] = [
    systemChoice('linux', 'system', 'sans'),
    ...['Adwaita Sans', 'Cantarell', 'DejaVu Sans', 'Fira Sans', 'Inter', 'Liberation Sans', 'Noto Sans', 'Open Sans', 'Roboto', 'Ubuntu'].map(
      (family) => named('linux', family, 'sans'),
    ),
    systemChoice('linux', 'newYork', 'serif'),
    ...['DejaVu Serif', 'Liberation Serif', 'Noto Serif', 'Source Serif 4'].map((family) => named('linux', family, 'serif')),
    systemChoice('linux', 'sfMono', 'mono'),
    ...['Adwaita Mono', 'DejaVu Sans Mono', 'Fira Mono', 'Liberation Mono', 'Noto Sans Mono', 'Source Code Pro', 'Ubuntu Mono'].map(
      (family) => named('linux', family, 'mono'),
    ),
  ];
  const windows: FontChoice[] = [
    systemChoice('windows', 'system', 'sans'),
    ...['Arial', 'Bahnschrift', 'Calibri', 'Candara', 'Corbel', 'Segoe UI', 'Tahoma', 'Trebuchet MS', 'Verdana'].map((family) =>
      named('windows', family, 'sans'),
    ),
    ...['Cambria', 'Constantia', 'Georgia', 'Palatino Linotype', 'Sitka Text', 'Times New Roman'].map((family) =>
      named('windows', family, 'serif'),
    ),
    { ...systemChoice('windows', 'sfMono', 'mono', 'Cascadia Mono') },
    ...['Consolas', 'Courier New', 'Lucida Console'].map((family) => named('windows', family, 'mono')),
  ];
  const android: FontChoice[] = [
    systemChoice('android', 'system', 'sans'),
    systemChoice('android', 'newYork', 'serif'),
    systemChoice('android', 'sfMono', 'mono'),
  ];
  const mac = GENERIC_STACKS.macos;
  const macos: FontChoice[] = [
    systemChoice('macos', 'system', 'sans'),
    { id: 'sfRounded', label: 'SF Rounded', kind: 'sans', stack: `ui-rounded, ${mac.sans}`, family: null },
    ...(
      [
        ['helveticaNeue', 'Helvetica Neue'], ['avenirNext', 'Avenir Next'], ['futura', 'Futura'], ['gillSans', 'Gill Sans'],
        ['optima', 'Optima'], ['ptSans', 'PT Sans'],
      ] as const
    ).map(([id, family]) => named('macos', family, 'sans', id)),
    { ...systemChoice('macos', 'newYork', 'serif', 'New York') },
    ...(
      [
        ['charter', 'Charter'], ['georgia', 'Georgia'], ['palatino', 'Palatino'], ['baskerville', 'Baskerville'],
        ['hoeflerText', 'Hoefler Text'], ['ptSerif', 'PT Serif'],
      ] as const
    ).map(([id, family]) => named('macos', family, 'serif', id)),
    { ...systemChoice('macos', 'sfMono', 'mono', 'SF Mono') },
    ...([['menlo', 'Menlo'], ['monaco', 'Monaco'], ['ptMono', 'PT Mono'], ['courierNew', 'Courier New']] as const).map(
      ([id, family]) => named('macos', family, 'mono', id),
    ),
  ];
  return { linux, windows, android, macos };
}

export const FONT_LISTS = buildLists();

const UNIX_FALLBACKS: Record<string, string> = Object.fromEntries([
  ...['sfRounded', 'helveticaNeue', 'avenirNext', 'futura', 'gillSans', 'optima', 'ptSans'].map((id) => [id, 'system']),
  ...['charter', 'georgia', 'palatino', 'baskerville', 'hoeflerText', 'ptSerif'].map((id) => [id, 'newYork']),
  ...['menlo', 'monaco', 'ptMono', 'courierNew'].map((id) => [id, 'sfMono']),
]);

const FALLBACKS: Record<FontPlatform, Record<string, string>> = {
  linux: UNIX_FALLBACKS,
  android: UNIX_FALLBACKS,
  windows: Object.fromEntries([
    ...['sfRounded', 'avenirNext', 'futura', 'ptSans'].map((id) => [id, 'system']),
    ['helveticaNeue', 'arial'],
    ['gillSans', 'calibri'],
    ['optima', 'candara'],
    ...['newYork', 'georgia', 'hoeflerText', 'ptSerif'].map((id) => [id, 'georgia']),
    ['charter', 'cambria'],
    ['palatino', 'palatinoLinotype'],
    ['baskerville', 'constantia'],
    ...['menlo', 'monaco', 'ptMono'].map((id) => [id, 'sfMono']),
    ['courierNew', 'courierNew'],
  ]),
  macos: {},
};

export function lookupFont(id: string, platform: string): FontChoice {
  const key = fontPlatform(platform);
  const list = FONT_LISTS[key];
  const find = (wanted: string) => list.find((choice) => choice.id === wanted);
  const direct = find(id);
  if (direct) return direct;
  const fallback = FALLBACKS[key][id];
  if (fallback !== undefined) {
    const found = find(fallback);
    if (found) return found;
  }
  return find(/mono/i.test(id) ? 'sfMono' : 'system') ?? list[0];
}

// Names in a stack that are CSS's own families rather than installed ones.
const CSS_FAMILIES = new Set([
  'serif', 'sans-serif', 'monospace', 'cursive', 'fantasy', 'system-ui', 'emoji', 'math', 'fangsong',
  'ui-serif', 'ui-sans-serif', 'ui-monospace', 'ui-rounded', '-apple-system', 'inherit', 'initial', 'unset',
]);

/**
 * A stack without the named families this computer lacks, given the families it has. The
 * browser skips a missing family anyway, but only after looking it up again for every size and
 * weight the page sets text in, which makes the first frame of the window measurably slower.
 * Without a list (outside the program's own window), or where nothing named would stay, the
 * stack is returned as it is.
 */
export function withoutMissingFamilies(stack: string, installed: ReadonlySet<string> | null | undefined): string {
  if (!installed || installed.size === 0) return stack;
  const entries = stack.split(',').map((entry) => entry.trim()).filter((entry) => entry !== '');
  let dropped = false;
  const kept = entries.filter((entry) => {
    const quoted = /^(["'])(.*)\1$/.exec(entry);
    const name = quoted ? quoted[2] : entry;
    if (!quoted && (CSS_FAMILIES.has(name.toLowerCase()) || name.startsWith('var('))) return true;
    if (installed.has(name.toLowerCase())) return true;
    dropped = true;
    return false;
  });
  return dropped && kept.length > 0 ? kept.join(', ') : stack;
}

const installedCache = new Map<string, boolean>();
const SAMPLE = 'mmmmmmmmmmlli1WQ@#';

/** Whether a font family is installed, judged by whether text set in it measures differently. */
export function familyInstalled(family: string): boolean {
  const known = installedCache.get(family);
  if (known !== undefined) return known;
  let installed = true;
  try {
    const context = document.createElement('canvas').getContext('2d');
    if (context) {
      installed = false;
      for (const generic of ['monospace', 'serif', 'sans-serif']) {
        context.font = `72px ${generic}`;
        const plain = context.measureText(SAMPLE).width;
        context.font = `72px "${family}", ${generic}`;
        if (context.measureText(SAMPLE).width !== plain) {
          installed = true;
          break;
        }
      }
    }
  } catch {
    installed = true;
  }
  installedCache.set(family, installed);
  return installed;
}

export function fontGroups(
  platform: string,
  installed: (family: string) => boolean = familyInstalled,
): Array<{ kind: FontKind; choices: FontChoice[] }> {
  const list = FONT_LISTS[fontPlatform(platform)];
  const groups: Array<{ kind: FontKind; choices: FontChoice[] }> = [];
  for (const kind of ['sans', 'serif', 'mono'] as const) {
    const choices = list.filter(
      (choice) => choice.kind === kind && (choice.family === null || choice.id === 'sfMono' || installed(choice.family)),
    );
    if (choices.length > 0) groups.push({ kind, choices });
  }
  return groups;
}
