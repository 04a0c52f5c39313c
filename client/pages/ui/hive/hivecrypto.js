// Placeholder: the web console's hivecrypto.js is not in this build. The console pages load it in
// their order so that a full console can take its place without touching the pages.
(function () { 'use strict'; })();
