// How the page turns a failure into a text, and how it shows session status words.
//
// The host reports failures either as CamelCase code words ("ControlDisconnected",
// "ControlRequestFailed (Unavailable)") or as Chinese sentences. Code words are compared after
// normalising (lower case, letters and digits only) and map to catalogue keys; anything else is a
// host sentence and goes through the host message translation.

import { text } from './catalog.js';
import { translateHostText } from './hostMessages.js';
import { j2534Text } from './j2534Catalog.js';

// "ControlDisconnected", "control_disconnected" and "CONTROL-DISCONNECTED" all give
// "controldisconnected".
export function normalizeWord(word) {
  return String(word)
    .toLowerCase()
    .replace(/[^a-z0-9]/g, '');
}

// Catalogue key <- the normalised code words that lead to it.
const CODE_WORDS = {
  identityConflict: ['identityconflict'],
  invalidSignature: ['invalidsignature'],
  deviceDisabled: ['devicedisabled'],
  shareOffline: ['shareoffline'],
  shareNotFound: ['sharenotfound'],
  signInHint: ['authenticationrequired'],
  rejected: ['connectionrejected'],
  timeout: ['connectiontimeout'],
  deviceBusy: ['devicebusy'],
  deviceUnavailable: ['deviceunavailable'],
  noRelay: ['norelayavailable'],
  sessionExpired: ['sessionexpired', 'invalidsessiontoken'],
  routeConflict: ['routeconflict', 'invalidnetworkassignment'],
  rateLimited: ['ratelimited'],
  invalidCredentials: ['invalidcredentials'],
  accessDenied: ['accessdenied', 'sharepasswordrequired', 'invalidsharepassword', 'sharepasswordinvalid'],
  serviceUnavailable: ['controlunavailable', 'controldisconnected', 'storageunavailable'],
  controlCertificateUntrusted: ['controlcertificateuntrusted'],
  loginHistorySaveFailed: ['loginhistorysavefailed'],
  rememberedPasswordUnavailable: ['rememberedpasswordunavailable'],
  settingsSaveFailed: ['settingssavefailed'],
  invalidLoginHistoryEmail: ['invalidloginhistoryemail'],
  alreadyLoggedIn: ['alreadyloggedin'],
  accountAlreadyLoggedIn: ['accountalreadyloggedin'],
  loginReplacementRequiresTLS: ['loginreplacementrequirestls'],
  googleAuthUnavailable: ['googleauthunavailable'],
  googleAuthRequiresTLS: ['googleauthrequirestls'],
  googleAuthExpired: ['googleauthexpired'],
  googleAuthFailed: ['googleauthfailed'],
  googleAuthCanceled: ['googleauthcanceled'],
  googleAuthInProgress: ['googleauthinprogress'],
  googleEmailUnverified: ['googleemailunverified'],
  googleEmailConfirmationRequired: ['googleemailconfirmationrequired'],
  googleLinkRequired: ['googlelinkrequired'],
  googleEmailMismatch: ['googleemailmismatch'],
  googleAccountAlreadyLinked: ['googleaccountalreadylinked'],
  userExists: ['useralreadyexists'],
  invalidSettings: ['invalidsettings'],
  invalidInput: ['invalidargument', 'invalidshareconfig'],
  invalidRegistrationEmail: ['invalidregistrationemail', 'invalidpasswordresetemail'],
  registrationCodeRequired: ['registrationcoderequired'],
  invalidRegistrationCode: ['invalidregistrationcode', 'invalidpasswordresetcode'],
  registrationCodeExpired: ['registrationcodeexpired', 'passwordresetcodeexpired'],
  registrationCodeCooldown: ['registrationcodecooldown', 'passwordresetcodecooldown'],
  registrationMailUnavailable: ['registrationmailunavailable'],
  registrationMailFailed: ['registrationmailfailed'],
  registrationPasswordLength: ['invalidnewpassword'],
  passwordResetMailUnavailable: ['passwordresetmailunavailable'],
  passwordResetRequiresTLS: ['passwordresetrequirestls'],
  sharingAlreadyEnabled: ['sharealreadyenabled'],
  clipboardUnavailable: ['clipboardunavailable'],
  transportFailed: ['transportfailure'],
  remoteDuplicate: ['duplicateconnection', 'sessionalreadyexists'],
  selfShare: ['selfconnection'],
  invalidRemoteConnectionName: ['invalidremoteconnectionname'],
  remoteConnectionNotFound: ['remoteconnectionnotfound'],
  remoteConnectionInUse: ['remoteconnectioninuse'],
  remoteConnectionRenameUnavailable: ['remoteconnectionrenameunavailable'],
  invalidShareId: ['invalidshareid'],
  requestFailed: ['controlrequestfailed'],
  updateCheckFailed: ['updatecheckfailed', 'invalidupdatemanifest', 'invalidupdatesource', 'updatenotconfigured'],
};

// Normalised code word -> catalogue key.
export const errorCodes = new Map(
  Object.entries(CODE_WORDS).flatMap(([key, words]) => words.map((word) => [word, key])),
);

// Normalised session status word -> catalogue key.
const STATUS_KEYS = new Map([
  ['pending', 'pending'],
  ['authorizing', 'authorizing'],
  ['waitingaccept', 'waitingAccept'],
  ['probing', 'probing'],
  ['connecting', 'connecting'],
  ['connected', 'connected'],
  ['reconnecting', 'reconnecting'],
  ['closing', 'closing'],
  ['closed', 'closed'],
  ['failed', 'failed'],
  ['ready', 'ready'],
  ['offline', 'offline'],
  ['unavailable', 'unavailable'],
  ['mapped', 'mapped'],
  ['active', 'active'],
  ['revoked', 'revoked'],
  ['expired', 'expired'],
  ['installed', 'installed'],
  ['sharing', 'sharing'],
  ['busy', 'deviceBusy'],
]);

const TONES = new Map(
  Object.entries({
    success: ['connected', 'ready', 'mapped', 'active', 'sharing', 'installed'],
    progress: ['pending', 'authorizing', 'waitingaccept', 'probing', 'connecting', 'reconnecting', 'closing'],
    danger: ['failed', 'unavailable', 'revoked', 'expired'],
  }).flatMap(([tone, words]) => words.map((word) => [word, tone])),
);

// The message of an error: a non-blank text, or the non-blank `message` of an object; else "".
export function errorMessage(error) {
  if (typeof error === 'string') return error.trim() ? error : '';
  if (error && typeof error === 'object' && typeof error.message === 'string' && error.message.trim()) {
    return error.message;
  }
  return '';
}

// The catalogue key of the first known code word in the error (its `code`, then every run of
// letters, digits and "_" in its message, left to right), or null.
export function errorCode(error) {
  const candidates = [];
  if (error && typeof error === 'object' && typeof error.code === 'string') candidates.push(error.code);
  candidates.push(...(errorMessage(error).match(/[A-Za-z0-9_]+/g) ?? []));
  for (const candidate of candidates) {
    const key = errorCodes.get(normalizeWord(candidate));
    if (key) return key;
  }
  return null;
}

export const isAccessDenied = (error) => errorCode(error) === 'accessDenied';
export const isAlreadySignedIn = (error) => errorCode(error) === 'accountAlreadyLoggedIn';

// The text shown for an error. `routeConflict` ({interfaceName, address}) details the general
// route-conflict text when given.
export function errorText(error, language, routeConflict) {
  const code = errorCode(error);
  if (code === 'routeConflict' && routeConflict) {
    return text(language, 'routeConflictDetails', {
      interfaceName: routeConflict.interfaceName,
      address: routeConflict.address,
    });
  }
  if (code) return text(language, code);
  const message = errorMessage(error);
  if (message) return translateHostText(message, language);
  return text(language, 'requestFailed');
}

// A session status word for display: "—" when missing, the catalogue's word when known, else the
// word as received.
export function statusText(word, language) {
  if (word === undefined || word === null || word === '') return '—';
  const key = STATUS_KEYS.get(normalizeWord(word));
  return key ? text(language, key) : String(word);
}

// "success", "progress", "danger" or "neutral".
export function statusTone(word) {
  if (word === undefined || word === null) return 'neutral';
  return TONES.get(normalizeWord(word)) ?? 'neutral';
}

// An error of the J2534 panel: the host's text translated, or the panel's fallback text.
export function panelErrorText(hostText, fallbackKey, language) {
  if (typeof hostText === 'string' && hostText.trim()) return translateHostText(hostText, language);
  return j2534Text(language, fallbackKey);
}
