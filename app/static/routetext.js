// A route's figures in the words the service's own messages use ("Route started:
// 11.35 km, 13 min 37 s"), so the Route card's summary, its progress line and the
// service's answer read alike; and where a playing route stands between two answers
// of the service, counted on from the last one by the page's own clock.

// "850 m", "11.35 km".
function distanceText(metres) {
  const m = Math.max(0, Number(metres) || 0);
  return m < 999.5 ? Math.round(m) + " m" : (m / 1000).toFixed(2) + " km";
}

// "45 s", "13 min 37 s", "2 h 05 min".
function durationText(seconds) {
  const s = Math.round(Math.max(0, Number(seconds) || 0));
  const two = (n) => String(n).padStart(2, "0");
  if (s < 60) return s + " s";
  if (s < 3600) return Math.floor(s / 60) + " min " + two(s % 60) + " s";
  return Math.floor(s / 3600) + " h " + two(Math.floor(s / 60) % 60) + " min";
}

// The share done as a percentage with as many decimals as a second of a lap of
// `seconds` needs to show ("12 %", "1.4 %", "0.27 %"); never rounded up to 100.
function percentText(done, seconds) {
  const places = seconds > 1000 ? 2 : seconds > 100 ? 1 : 0;
  const scale = 10 ** places;
  const pct = Math.floor(Math.min(1, Math.max(0, done)) * 100 * scale) / scale;
  return pct.toFixed(places) + " %";
}

// Where a route stands `ms` after the service's answer `r` ({state, done,
// seconds_left, seconds, loop, lap}): a playing route moves on, a looping one wraps
// into its next lap, one that does not loop waits at its end for the service to say
// it arrived. {done, seconds_left, lap}.
function standing(r, ms) {
  const lapSeconds = Math.max(0, Number(r.seconds) || 0);
  let lap = Number(r.lap) || 0;
  let t = lapSeconds - Math.max(0, Number(r.seconds_left) || 0);
  if (r.state === "playing") t += Math.max(0, ms) / 1000;
  if (lapSeconds > 0 && t >= lapSeconds) {
    if (r.loop && r.loop !== "none") {
      lap += Math.floor(t / lapSeconds);
      t %= lapSeconds;
    } else {
      t = lapSeconds;
    }
  }
  const done = lapSeconds > 0 ? t / lapSeconds : Math.min(1, Math.max(0, Number(r.done) || 0));
  return { done: done, seconds_left: Math.max(0, lapSeconds - t), lap: lap };
}

export { distanceText, durationText, percentText, standing };
