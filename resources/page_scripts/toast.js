document.addEventListener('DOMContentLoaded', function() {
    window.wovoToast = function(message) {
        var box = document.createElement('div');
        box.innerHTML = message;
        box.style.cssText = 'max-width: 60%; min-width: 80px; padding: 0 12px; height: 32px; ' +
            'color: rgb(255, 255, 255); line-height: 32px; text-align: center; ' +
            'border-radius: 8px; position: fixed; bottom: 24px; right: 28px; ' +
            'z-index: 999999; background: rgba(0, 0, 0, .8); font-size: 13px;';
        document.body.appendChild(box);
        setTimeout(function() {
            box.style.transition = 'opacity 0.5s ease-in';
            box.style.opacity = 0;
            setTimeout(function() {
                document.body.removeChild(box);
            }, 500);
        }, 3000);
    };
});
