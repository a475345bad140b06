// Keyboard shortcuts and page zoom. Declared at the top level of a classic script, so each name is
// a global of the page.
var shortcuts = {
    '[': function () { window.history.back(); },
    ']': function () { window.history.forward(); },
    '-': function () { zoomOut(); },
    '=': function () { zoomIn(); },
    '+': function () { zoomIn(); },
    '0': function () { setZoom('100%'); },
    'r': function () { window.location.reload(); },
    'ArrowUp': function () { window.scrollTo(0, 0); },
    'ArrowDown': function () { window.scrollTo(0, document.body.scrollHeight); }
};

function setZoom(zoom) {
    var html = document.getElementsByTagName('html')[0];
    html.style.zoom = zoom;
    window.localStorage.setItem('htmlZoom', zoom);
}

function zoomCommon(change) {
    var current = window.localStorage.getItem('htmlZoom') || '100%';
    setZoom(change(current));
}

// A stored level that does not start with a number (written by the site itself) counts as 100.
function zoomIn() {
    zoomCommon(function (zoom) { return Math.min((parseInt(zoom, 10) || 100) + 10, 200) + '%'; });
}

function zoomOut() {
    zoomCommon(function (zoom) { return Math.max((parseInt(zoom, 10) || 100) - 10, 30) + '%'; });
}

function handleShortcut(event) {
    if (Object.prototype.hasOwnProperty.call(shortcuts, event.key)) {
        event.preventDefault();
        shortcuts[event.key]();
    }
}

function isDownloadLink(url) {
    var fileExtensions = [
        '3gp', '7z', 'ai', 'apk', 'avi', 'bmp', 'csv', 'dmg', 'doc', 'docx', 'fla', 'flv', 'gif',
        'gz', 'gzip', 'ico', 'iso', 'indd', 'jar', 'jpeg', 'jpg', 'm3u8', 'mov', 'mp3', 'mp4',
        'mpa', 'mpg', 'mpeg', 'msi', 'odt', 'ogg', 'ogv', 'pdf', 'png', 'ppt', 'pptx', 'psd',
        'rar', 'raw', 'svg', 'swf', 'tar', 'tif', 'tiff', 'ts', 'txt', 'wav', 'webm', 'webp',
        'wma', 'wmv', 'xls', 'xlsx', 'xml', 'zip', 'json', 'yaml', '7zip', 'mkv'
    ];
    var downloadLinkPattern = new RegExp('\\.(' + fileExtensions.join('|') + ')$', 'i');
    return downloadLinkPattern.test(url);
}

// Wikimedia Commons: its file description pages (/wiki/File:Sunset.jpg) are web pages whose
// addresses end in image, video and document extensions.
function externalDownLoadLink() {
    return ['commons.wikimedia.org'].indexOf(window.location.hostname) > -1;
}

document.addEventListener('DOMContentLoaded', function () {
    // 1. The bridge.
    var bridge = window.__APP_BRIDGE__;
    var appWindow = bridge.currentWindow;
    var invoke = bridge.invoke;

    // 2. The drag strip.
    if (!document.getElementById('wovo-top-dom')) {
        var strip = document.createElement('div');
        strip.id = 'wovo-top-dom';
        document.body.appendChild(strip);
    }
    var topDom = document.getElementById('wovo-top-dom');
    topDom.addEventListener('touchstart', function () {
        appWindow.startDragging();
    });
    topDom.addEventListener('mousedown', function (e) {
        e.preventDefault();
        // The second press of a double click belongs to the dblclick below.
        if (e.buttons === 1 && e.detail !== 2) appWindow.startDragging();
    });
    topDom.addEventListener('dblclick', function () {
        appWindow.isFullscreen().then(function (fullscreen) {
            appWindow.setFullscreen(!fullscreen);
        });
    });

    // 3. Keyboard shortcuts, on release.
    var config = typeof wovoConfig !== 'undefined' ? wovoConfig : undefined;
    if (!(config && config.disabled_web_shortcuts === true)) {
        document.addEventListener('keyup', function (event) {
            var agent = navigator.userAgent.toLowerCase();
            if (/windows|linux/.test(agent) && event.ctrlKey) handleShortcut(event);
            if (/macintosh|mac os x/.test(agent) && event.metaKey) handleShortcut(event);
        });
    }

    // 4. Links to files become native downloads; capture phase, before the page's own handlers.
    document.addEventListener('click', function (e) {
        var anchorElement = e.target && e.target.closest ? e.target.closest('a') : null;
        if (!anchorElement || !anchorElement.href) return;
        if (!anchorElement.target) anchorElement.target = '_self';
        var absoluteUrl = new URL(anchorElement.href).href;
        var filename = anchorElement.download || getFilenameFromUrl(absoluteUrl);
        var isDownload = !!anchorElement.download || e.metaKey || e.ctrlKey ||
            isDownloadLink(absoluteUrl);
        if (isDownload && !externalDownLoadLink() && absoluteUrl.indexOf('blob') !== 0 &&
            absoluteUrl.indexOf('data') !== 0) {
            e.preventDefault();
            invoke('download_file', { params: { url: absoluteUrl, filename: filename } });
        }
    }, true);

    // 5. Every object URL keeps its object, also after it is revoked: a page that clicks and
    // revokes at once still gets its file.
    window.blobToUrlCaches = new Map();
    var createObjectURL = URL.createObjectURL;
    URL.createObjectURL = function (object) {
        var url = createObjectURL.call(URL, object);
        window.blobToUrlCaches.set(url, object);
        return url;
    };

    // 6. Anchors made by script carry their own listener: they are often clicked without ever
    // being put into the document.
    var createElement = document.createElement;
    document.createElement = function (tagName) {
        var element = createElement.call(document, tagName);
        if (tagName === 'a') element.addEventListener('click', handleDataDownload, true);
        return element;
    };

    function handleDataDownload() {
        var url = this.href;
        var filename = this.download || getFilenameFromUrl(url);
        if (window.blobToUrlCaches.has(url)) {
            var blob = window.blobToUrlCaches.get(url);
            // The click is not cancelled for the page, so the engine starts its own download of
            // the same URL; the native side drops that one.
            bridge.__handOver(url);
            var reader = new FileReader();
            reader.onload = function () {
                // A plain loop: Array.from is several times slower on large files.
                var bytes = new Uint8Array(reader.result);
                var binary = new Array(bytes.length);
                for (var i = 0; i < bytes.length; i++) binary[i] = bytes[i];
                invoke('download_file_by_binary',
                       { params: { filename: filename, binary: binary } });
            };
            reader.readAsArrayBuffer(blob);
        } else if (url.indexOf('data:') === 0) {
            var binary = dataUrlBytes(url);
            bridge.__handOver(url);
            invoke('download_file_by_binary', { params: { filename: filename, binary: binary } });
        }
    }

    // The bytes of a data URL, decoded as its header says: Base64 after ";base64", percent-escapes
    // otherwise.
    function dataUrlBytes(url) {
        var comma = url.indexOf(',');
        if (comma < 0) throw new Error('a data URL without data');
        var header = url.substring(5, comma);
        var bytes = [];
        if (/;\s*base64\s*$/i.test(header)) {
            var decoded = window.atob(url.split(',')[1]);
            for (var i = 0; i < decoded.length; i++) bytes.push(decoded.charCodeAt(i));
            return bytes;
        }
        var payload = url.substring(comma + 1);
        var encoder = new TextEncoder();
        for (var j = 0; j < payload.length; j++) {
            var escape = payload.substr(j + 1, 2);
            if (payload[j] === '%' && /^[0-9a-fA-F]{2}$/.test(escape)) {
                bytes.push(parseInt(escape, 16));
                j += 2;
            } else {
                encoder.encode(payload[j]).forEach(function (b) { bytes.push(b); });
            }
        }
        return bytes;
    }

    // 7. Pop-ups: sign-in windows (sized) load here, others open in the default browser.
    var originalWindowOpen = window.open;
    window.open = function (url, name, features) {
        if (name !== 'AppleAuthentication') {
            var sized = features &&
                (features.indexOf('height=') !== -1 || features.indexOf('width=') !== -1);
            if (sized) {
                window.location.href = url;
            } else {
                var baseUrl = window.location.origin + window.location.pathname;
                bridge.openExternal(new URL(url, baseUrl).href);
            }
        }
        return originalWindowOpen.call(window, url, name, features);
    };

    // 8. The stored zoom.
    try {
        setDefaultZoom();
    } catch (e) {
        console.error(e);
    }

    // 9. The Enter that confirms an input method's composition stays away from the page.
    document.addEventListener('keydown', function (e) {
        if (e.keyCode === 229) e.stopPropagation();
    }, true);
});

function setDefaultZoom() {
    var htmlZoom = window.localStorage.getItem('htmlZoom');
    if (htmlZoom) setZoom(htmlZoom);
}

function getFilenameFromUrl(url) {
    var urlPath = new URL(url).pathname;
    return urlPath.substring(urlPath.lastIndexOf('/') + 1);
}
