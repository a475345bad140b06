(function () {
    'use strict';
    var handlers = window.webkit && window.webkit.messageHandlers;
    var channel = handlers && handlers.wovo;
    if (!channel || window.__APP_BRIDGE__) return;
    // Taken now, before any script of the page can replace them.
    var post = channel.postMessage.bind(channel);
    var stringify = JSON.stringify;
    var freeze = Object.freeze;
    var describe = Object.getOwnPropertyDescriptor;
    var isArray = Array.isArray;
    var Bytes = Uint8Array;
    var upload = typeof window.fetch === 'function' ? window.fetch.bind(window) : null;
    var encode = (function (encoder) { return encoder.encode.bind(encoder); })(new TextEncoder());
    var random = crypto.getRandomValues.bind(crypto);
    var KEY = '@BRIDGE_KEY@';
    var UPLOAD = '@UPLOAD_URL@';
    // 128 random bits as hex text.
    function randomId() {
        var bytes = random(new Bytes(16)), text = '';
        for (var i = 0; i < bytes.length; i++) text += (bytes[i] + 256).toString(16).slice(1);
        return text;
    }
    // This page load's own identity: events for an earlier load of the window never reach it.
    var DOC = randomId();
    var listeners = new Map();

    function send(type, name, arg) {
        return post({ k: KEY, d: DOC, t: type, c: String(name), a: arg }).then(function (r) {
            if (r && r.ok) return r.v;
            throw r ? r.v : 'no answer';
        });
    }

    // An own, enumerable data property: what JSON.stringify would read, read once.
    function field(object, name) {
        var d = describe(object, name);
        return d && d.enumerable && 'value' in d ? d : null;
    }

    // A value that JSON.stringify writes as it is, not through the page's toJSON.
    function plainObject(value) {
        return typeof value === 'object' && value !== null && value.toJSON === undefined;
    }

    // The file name and bytes of a download_file_by_binary call whose JSON would be a valid
    // argument: {params: {filename, binary}} or {params: [filename, binary]}, with a text name and
    // only integers from 0 to 255. Anything else is null and goes as JSON, so the native reader
    // refuses it in its own words.
    function binaryDownload(args) {
        if (!plainObject(args) || isArray(args)) return null;
        var params = field(args, 'params');
        params = params && params.value;
        if (!plainObject(params)) return null;
        var name, binary;
        if (isArray(params)) {
            if (params.length !== 2) return null;
            name = field(params, '0');
            binary = field(params, '1');
        } else {
            name = field(params, 'filename');
            binary = field(params, 'binary');
        }
        name = name && name.value;
        binary = binary && binary.value;
        if (typeof name !== 'string' || !plainObject(binary) || !isArray(binary)) return null;
        return { filename: name, binary: binary };
    }

    // Whether every element is an integer from 0 to 255, as the native reader wants them.
    function allBytes(binary) {
        for (var i = 0, n = binary.length; i < n; i++) {
            var v = binary[i];
            if (typeof v !== 'number' || (v & 255) !== v) return false;
        }
        return true;
    }

    // Bytes travel as request bodies to the native side, a piece at a time: as JSON a byte costs
    // up to four characters and a parse, and one body of the whole file would be copied whole
    // on both sides. A page whose policy blocks the requests still gets its call through, as JSON.
    var PIECE = 4 << 20;
    function sendDownload(args) {
        var download = upload && binaryDownload(args);
        var json = function () { return send('invoke', 'download_file_by_binary', stringify(args)); };
        if (!download || !allBytes(download.binary)) return json();
        var binary = download.binary, total = binary.length;
        var head = encode(stringify({ k: KEY, d: DOC, c: 'download_file_by_binary' }) + '\n' +
                          stringify({ params: { filename: download.filename } }) + '\n');
        var call = randomId();
        var blocked = {};
        function piece(index) {
            var from = index * PIECE, to = Math.min(total, from + PIECE);
            var body = new Bytes(head.length + to - from);
            for (var i = 0; i < head.length; i++) body[i] = head[i];
            for (var j = from, at = head.length; j < to; j++, at++) body[at] = binary[j];
            var last = to >= total;
            return upload(UPLOAD + '?s=' + call + '&n=' + index + '&last=' + (last ? 1 : 0), {
                method: 'POST', body: body, cache: 'no-store', credentials: 'omit',
                referrerPolicy: 'no-referrer'
            }).then(function (response) { return response.json(); }, function (error) {
                if (index === 0) return blocked;
                throw String(error);
            }).then(function (r) {
                if (r === blocked) return json();
                if (r && r.more && !last) return piece(index + 1);
                if (r && r.ok) return r.v;
                throw r ? r.v : 'no answer';
            });
        }
        return piece(0);
    }

    function listen(event, callback) {
        var name = String(event);
        if (!listeners.has(name)) listeners.set(name, new Set());
        var entry = function (payload) { callback(payload); };
        listeners.get(name).add(entry);
        return function () { listeners.get(name).delete(entry); };
    }

    var bridge = {
        invoke: function (command, args) {
            if (args === undefined || args === null) args = {};
            if (String(command) === 'download_file_by_binary') return sendDownload(args);
            return send('invoke', command, stringify(args));
        },
        openExternal: function (url) { return send('external', url, ''); },
        listen: listen,
        currentWindow: freeze({
            startDragging: function () { return send('window', 'startDragging', ''); },
            isFullscreen: function () { return send('window', 'isFullscreen', ''); },
            setFullscreen: function (flag) { return send('window', 'setFullscreen', flag ? 'true' : 'false'); }
        })
    };
    Object.defineProperty(bridge, '__dispatch', {
        value: function (key, doc, event, payload) {
            if (key !== KEY || doc !== DOC) return;
            var set = listeners.get(event);
            if (set) set.forEach(function (f) { try { f(payload); } catch (e) { setTimeout(function () { throw e; }); } });
        }
    });
    // The page scripts' word that they took over the engine's download of this blob: or data:
    // URL (a click they let go on for the page): the native side drops the engine's copy.
    Object.defineProperty(bridge, '__handOver', {
        value: function (url) { return send('handover', url, ''); }
    });
    Object.defineProperty(window, '__APP_BRIDGE__', {
        value: freeze(bridge), writable: false, configurable: false, enumerable: false
    });

    // Links that ask for a new window open in the default browser.
    document.addEventListener('DOMContentLoaded', function () {
        document.body && document.body.addEventListener('click', function (e) {
            // Already handled, by the page or by the page scripts (a native download).
            if (e.defaultPrevented) return;
            var a = e.target && e.target.closest ? e.target.closest('a') : null;
            if (!a || !a.href) return;
            var target = a.target;
            if (!target) {
                var base = document.querySelector('base[target]');
                target = base ? base.target : '';
            }
            if (target !== '_blank') return;
            if (!/^(https?:\/\/|mailto:|tel:)/i.test(a.href)) return;
            e.preventDefault();
            bridge.openExternal(a.href);
        });
    });
})();
