// The state picture the host names (the application state's iconUrl): only an address under the
// program's icon path is taken; anything else (another origin, a script address, a path that
// climbs out) leaves the brand picture in place.
export const ICON_PATH = '/movra-icons/';

export function acceptedIconUrl(url) {
  if (typeof url !== 'string' || !url.startsWith(ICON_PATH)) return null;
  return /^[a-z_]+\.png$/.test(url.slice(ICON_PATH.length)) ? url : null;
}
