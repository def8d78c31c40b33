// Inside the desktop window a link would replace the map page: the launcher opens
// it in the user's browser instead. In a plain browser links behave as usual.
import * as bridge from "./bridge.js";

document.addEventListener("click", (event) => {
  if (!bridge.available) return;
  const a = event.target.closest && event.target.closest("a[href]");
  if (!a) return;
  const url = new URL(a.href, location.href);
  if (url.origin === location.origin || !/^https?:$/.test(url.protocol)) return;
  event.preventDefault();
  bridge.open_url(url.href);
});
