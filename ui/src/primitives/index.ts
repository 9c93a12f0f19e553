export { Icon } from './Icon';
export { ICONS } from './icons';
export { Menu, placeMenu, type MenuEntry } from './Menu';
export { Dialog, ModalFrame, keepTabInside } from './Dialog';
export { SettingsRow, Segmented, Switch } from './settings';
export * from './text';
export * from './recipients';
export { renderMarkdown } from './markdown';
export { useGrowingCount } from './growing';
