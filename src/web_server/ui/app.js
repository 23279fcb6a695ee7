// The device's home screen: its name, the cloud badge, a clock, the header
// logo, and the apps deployed on the device, each opened in a frame.
//
// Everything that comes from the device (names, labels, URLs) is shown as
// text, never parsed as HTML, and only http(s) addresses are ever opened.

// Settings of the front end.
const SETTINGS = {
  // Roboto and Space Grotesk; without a connection the system fonts stand in.
  fontStylesheetUrl:
    'https://fonts.googleapis.com/css2?family=Roboto:wght@400;500&family=Space+Grotesk:wght@500;700&display=swap',
  // What the frame shows until an app is opened.
  frameHomeUrl: 'https://www.quorvan.io/',
  appsPeriodMs: 3000,
  statePeriodMs: 300000,
  timeZone: 'Australia/Sydney',
  maxLogoFileBytes: 40 * 1024 * 1024,
  maxLogoPixels: 120000000,
  logoLongestSide: 2048,
  webpQuality: 0.9,
};

const STORAGE = {
  apps: 'quorvan_apps',
  openedIds: 'quorvan_opened_ids',
  appOrder: 'quorvan_app_order',
  apiBase: 'core_api_url',
  token: 'auth_token',
};

const LOGO_PATH = '/device-assets/header-logo';
const RECENT_LIMIT = 8;

const $ = (id) => document.getElementById(id);

// --- local storage -------------------------------------------------------

function loadJson(key, fallback) {
  try {
    const raw = localStorage.getItem(key);
    return raw === null ? fallback : JSON.parse(raw);
  } catch {
    return fallback;
  }
}

function saveJson(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // Storage full or disabled: the page works without it.
  }
}

function isWebUrl(text) {
  try {
    const url = new URL(text);
    return url.protocol === 'http:' || url.protocol === 'https:';
  } catch {
    return false;
  }
}

// --- requests ------------------------------------------------------------

function apiBase() {
  const configured = localStorage.getItem(STORAGE.apiBase);
  if (configured && isWebUrl(configured)) return configured.replace(/\/+$/, '');
  return window.location.origin;
}

function request(path, options = {}) {
  const headers = new Headers(options.headers || {});
  const token = localStorage.getItem(STORAGE.token);
  if (token) headers.set('Authorization', `Bearer ${token}`);
  return fetch(apiBase() + path, { ...options, headers, cache: 'no-store' });
}

// --- notices -------------------------------------------------------------

let noticeTimer = 0;

function notify(text) {
  const notice = $('notice');
  notice.textContent = text;
  notice.hidden = false;
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => {
    notice.hidden = true;
  }, 6000);
}

// --- cloud badge ---------------------------------------------------------

let cloudState = null; // unknown until the first answer

function renderBadge() {
  const online = cloudState === 'online' && navigator.onLine;
  const badge = $('cloud-badge');
  badge.classList.toggle('online', online);
  badge.classList.toggle('offline', !online);
  $('cloud-text').textContent = online ? 'Cloud Online' : 'Cloud Offline';
}

async function refreshState() {
  try {
    const res = await request('/state');
    if (!res.ok) throw new Error(`status ${res.status}`);
    const body = await res.json();
    cloudState = body.state === 'online' ? 'online' : 'offline';
  } catch {
    cloudState = 'offline';
  }
  renderBadge();
}

// --- apps ----------------------------------------------------------------

let apps = loadJson(STORAGE.apps, []);
let order = loadJson(STORAGE.appOrder, []);
let openedIds = loadJson(STORAGE.openedIds, []);

function appId(app) {
  return String(app.appUrl);
}

// The visible apps, in the order the user left them; new ones at the end.
function orderedApps() {
  const visible = apps.filter((app) => app && app.isVisible !== false);
  const rank = new Map(order.map((id, i) => [id, i]));
  return visible
    .map((app, i) => ({ app, i }))
    .sort((a, b) => (rank.get(appId(a.app)) ?? order.length + a.i) - (rank.get(appId(b.app)) ?? order.length + b.i))
    .map(({ app }) => app);
}

const BASE64 = /^[A-Za-z0-9+/=\s]+$/;

function tile(app, position) {
  const item = document.createElement('li');
  item.className = 'tile';
  item.draggable = true;
  item.dataset.id = appId(app);
  if (openedIds.includes(appId(app))) item.classList.add('recent');

  const button = document.createElement('button');
  button.type = 'button';
  const icon = document.createElement('span');
  icon.className = 'icon';
  if (typeof app.appIcon === 'string' && app.appIcon !== 'none' && BASE64.test(app.appIcon)) {
    const img = document.createElement('img');
    img.alt = '';
    img.src = `data:image/png;base64,${app.appIcon.replace(/\s+/g, '')}`;
    icon.append(img);
  } else {
    icon.classList.add('placeholder');
  }
  const title = document.createElement('span');
  title.className = 'title';
  title.textContent = app.name ? String(app.name) : `App #${position}`;
  button.append(icon, title);
  button.addEventListener('click', () => openApp(app, title.textContent));
  item.append(button);

  item.addEventListener('dragstart', (event) => {
    event.dataTransfer.setData('text/plain', item.dataset.id);
    item.classList.add('dragging');
  });
  item.addEventListener('dragend', () => item.classList.remove('dragging'));
  item.addEventListener('dragover', (event) => event.preventDefault());
  item.addEventListener('drop', (event) => {
    event.preventDefault();
    moveApp(event.dataTransfer.getData('text/plain'), item.dataset.id);
  });
  return item;
}

// A name cut short on its tile carries the whole name as a tooltip.
function markTruncatedTitles() {
  for (const title of document.querySelectorAll('#apps .title')) {
    const button = title.parentElement;
    if (title.scrollWidth > title.clientWidth) button.title = title.textContent;
    else button.removeAttribute('title');
  }
}

function renderApps() {
  const list = $('apps');
  const shown = orderedApps();
  list.replaceChildren(...shown.map((app, i) => tile(app, i + 1)));
  $('no-apps').hidden = shown.length > 0;
  markTruncatedTitles();
}

function moveApp(fromId, toId) {
  if (!fromId || fromId === toId) return;
  const ids = orderedApps().map(appId);
  const from = ids.indexOf(fromId);
  const to = ids.indexOf(toId);
  if (from < 0 || to < 0) return;
  ids.splice(to, 0, ids.splice(from, 1)[0]);
  order = ids;
  saveJson(STORAGE.appOrder, order);
  renderApps();
}

function openApp(app, title) {
  if (!isWebUrl(app.appUrl)) {
    notify(`${title} has no web address to open.`);
    return;
  }
  $('frame').src = app.appUrl;
  $('frame-title').textContent = title;
  openedIds = [appId(app), ...openedIds.filter((id) => id !== appId(app))].slice(0, RECENT_LIMIT);
  saveJson(STORAGE.openedIds, openedIds);
  renderApps();
}

function showDeviceName(name) {
  const text = typeof name === 'string' && name !== '' ? name : 'Quorvan';
  $('device-name').textContent = text;
}

let appsInFlight = false;

async function refreshApps() {
  if (appsInFlight) return; // the last call is still out: skip this tick
  appsInFlight = true;
  const logoChangesBefore = logoChanges;
  try {
    const res = await request('/apps');
    // An answer that left before this page changed the logo tells of the old one.
    if (logoChangesBefore === logoChanges) followLogoTag(res.headers.get('X-Header-Logo'));
    if (!res.ok) return;
    const body = await res.json();
    const list = body && body.apps && Array.isArray(body.apps.list) ? body.apps.list : [];
    showDeviceName(body && body.apps ? body.apps.deviceName : '');
    const changed = JSON.stringify(list) !== JSON.stringify(apps);
    apps = list;
    if (changed) {
      saveJson(STORAGE.apps, apps);
      renderApps();
    }
  } catch {
    // Unreachable for now: the next tick tries again.
  } finally {
    appsInFlight = false;
  }
}

// --- clock ---------------------------------------------------------------

const dateFormat = new Intl.DateTimeFormat('en-AU', {
  timeZone: SETTINGS.timeZone,
  weekday: 'short',
  day: 'numeric',
  month: 'short',
});
const timeFormat = new Intl.DateTimeFormat('en-AU', {
  timeZone: SETTINGS.timeZone,
  hour: '2-digit',
  minute: '2-digit',
  hourCycle: 'h23',
});

// The date and the time apart: a narrow screen shows the time alone.
function tick() {
  const now = new Date();
  const clock = $('clock');
  clock.querySelector('.clock-date').textContent = dateFormat.format(now);
  clock.querySelector('.clock-time').textContent = timeFormat.format(now);
  clock.dateTime = now.toISOString();
}

// --- header logo ---------------------------------------------------------

// The digest of the logo shown ('' for none), and a count of the changes
// this page made, so that an older answer does not undo a newer change.
let logoVersion = '';
let logoChanges = 0;

function showLogo(version) {
  const logo = $('logo');
  logoVersion = version;
  logo.onload = () => {
    logo.hidden = false;
  };
  logo.onerror = () => {
    logo.hidden = true;
  };
  logo.src = `${apiBase()}${LOGO_PATH}?v=${encodeURIComponent(version)}`;
}

function hideLogo() {
  const logo = $('logo');
  logoVersion = '';
  logo.hidden = true;
  logo.removeAttribute('src');
}

// The app list names the stored logo by its tag (absent when there is none):
// the logo is asked for only when there is one.
function followLogoTag(tag) {
  const version = tag ? tag.replace(/^"|"$/g, '') : '';
  if (version === logoVersion) return;
  if (version) showLogo(version);
  else hideLogo();
}

function loadImage(file) {
  return new Promise((resolve, reject) => {
    const url = URL.createObjectURL(file);
    const img = new Image();
    img.onload = () => resolve({ img, url });
    img.onerror = () => {
      URL.revokeObjectURL(url);
      reject(new Error('This file is not an image the browser can read.'));
    };
    img.src = url;
  });
}

function canvasBlob(canvas, type, quality) {
  return new Promise((resolve) => canvas.toBlob(resolve, type, quality));
}

// The picture, at most 2048 pixels on its longer side, as WebP (PNG where
// the browser cannot write WebP).
async function prepareLogo(file) {
  if (file.size > SETTINGS.maxLogoFileBytes) throw new Error('The image is larger than 40 MiB.');
  const { img, url } = await loadImage(file);
  try {
    const width = img.naturalWidth;
    const height = img.naturalHeight;
    if (!width || !height) throw new Error('The image has no size.');
    if (width * height > SETTINGS.maxLogoPixels) throw new Error('The image has more than 120 million pixels.');
    const scale = Math.min(1, SETTINGS.logoLongestSide / Math.max(width, height));
    const canvas = document.createElement('canvas');
    canvas.width = Math.max(1, Math.round(width * scale));
    canvas.height = Math.max(1, Math.round(height * scale));
    canvas.getContext('2d').drawImage(img, 0, 0, canvas.width, canvas.height);
    let blob = await canvasBlob(canvas, 'image/webp', SETTINGS.webpQuality);
    if (!blob || blob.type !== 'image/webp') blob = await canvasBlob(canvas, 'image/png');
    if (!blob) throw new Error('The image could not be converted.');
    return blob;
  } finally {
    URL.revokeObjectURL(url);
  }
}

async function uploadLogo(file) {
  try {
    const blob = await prepareLogo(file);
    const res = await request(LOGO_PATH, {
      method: 'POST',
      headers: { 'Content-Type': blob.type || 'application/octet-stream' },
      body: blob,
    });
    const text = await res.text();
    if (!res.ok) throw new Error(text || `The upload failed (${res.status}).`);
    const stored = JSON.parse(text);
    logoChanges += 1;
    showLogo(stored.sha256);
    notify('The logo was updated.');
  } catch (error) {
    notify(error.message);
  }
}

async function removeLogo() {
  try {
    const res = await request(LOGO_PATH, { method: 'DELETE' });
    if (!res.ok) throw new Error(`The logo could not be removed (${res.status}).`);
    logoChanges += 1;
    hideLogo();
    notify('The logo was removed.');
  } catch (error) {
    notify(error.message);
  }
}

// The logo menu: its button opens it with the first item focused. Escape, a
// choice or a click outside it (the app frame included) closes it; the focus
// goes back to the button, unless the click went to another control.
function setUpLogoMenu() {
  const button = $('logo-menu-button');
  const menu = $('logo-menu');
  const open = () => {
    menu.hidden = false;
    button.setAttribute('aria-expanded', 'true');
    menu.querySelector('button').focus();
  };
  const close = ({ refocus }) => {
    if (menu.hidden) return;
    menu.hidden = true;
    button.setAttribute('aria-expanded', 'false');
    if (refocus) button.focus();
  };
  button.addEventListener('click', () => (menu.hidden ? open() : close({ refocus: true })));
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || menu.hidden) return;
    event.preventDefault();
    close({ refocus: true });
  });
  document.addEventListener('click', (event) => {
    if (menu.contains(event.target) || button.contains(event.target)) return;
    // A click on another control keeps the focus it gave that control.
    close({ refocus: !event.target.closest('button, a, input, select, textarea, iframe, [tabindex]') });
  });
  // A click into the app frame reaches this page only as the loss of focus.
  window.addEventListener('blur', () => close({ refocus: false }));

  $('logo-upload').addEventListener('click', () => {
    close({ refocus: true });
    $('logo-file').click();
  });
  $('logo-file').addEventListener('change', (event) => {
    const [file] = event.target.files;
    event.target.value = '';
    if (file) uploadLogo(file);
  });
  $('logo-remove').addEventListener('click', () => {
    close({ refocus: true });
    removeLogo();
  });
}

// --- fonts ---------------------------------------------------------------

function loadFonts() {
  if (!isWebUrl(SETTINGS.fontStylesheetUrl)) return;
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = SETTINGS.fontStylesheetUrl;
  link.onerror = () => link.remove(); // offline: the system fonts stay
  document.head.append(link);
}

// --- start ---------------------------------------------------------------

function start() {
  loadFonts();
  renderBadge();
  renderApps();
  tick();
  setInterval(tick, 1000);

  setUpLogoMenu();
  window.addEventListener('resize', markTruncatedTitles);

  const frame = $('frame');
  const home = () => {
    if (isWebUrl(SETTINGS.frameHomeUrl)) frame.src = SETTINGS.frameHomeUrl;
    $('frame-title').textContent = '';
  };
  $('frame-home').addEventListener('click', home);
  home();

  window.addEventListener('online', () => {
    renderBadge();
    refreshState();
  });
  window.addEventListener('offline', renderBadge);

  refreshApps();
  setInterval(refreshApps, SETTINGS.appsPeriodMs);
  refreshState();
  setInterval(refreshState, SETTINGS.statePeriodMs);
}

start();
