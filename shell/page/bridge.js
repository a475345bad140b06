(function () {
    'use strict';
    var handlers = window.webkit && window.webkit.messageHandlers;
    var channel = handlers && handlers.wovo;
    if (!channel || window.__APP_BRIDGE__) return;
    // Taken now, before any script of the page can replace them.
    var post = channel.postMessage.bind(channel);
    var stringify = JSON.stringify;
    var freeze = Object.freeze;
    var KEY = '@BRIDGE_KEY@';
    // This page load's own identity: events for an earlier load of the window never reach it.
    var DOC = Array.prototype.map.call(crypto.getRandomValues(new Uint8Array(16)), function (b) {
        return (b + 256).toString(16).slice(1);
    }).join('');
    var listeners = new Map();

    function send(type, name, arg) {
        return post({ k: KEY, d: DOC, t: type, c: String(name), a: arg }).then(function (r) {
            if (r && r.ok) return r.v;
            throw r ? r.v : 'no answer';
        });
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
            return send('invoke', command, stringify(args === undefined || args === null ? {} : args));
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
