// Where the phone reports itself to be, as far as the service knows: the point it
// holds (GET /api/location in state "holding"). A service without that route (404),
// a phone at its real location or any failure is "unknown": null.
import { get } from "./api.js";

// Resolves to {lat, lng} or null; never rejects.
async function held() {
  try {
    const r = await get("/api/location", 5000);
    const b = r.body;
    if (r.status !== 200 || !b || b.state !== "holding") return null;
    if (!Number.isFinite(b.lat) || !Number.isFinite(b.lng) || Math.abs(b.lat) > 90 || Math.abs(b.lng) > 180) return null;
    return { lat: b.lat, lng: b.lng };
  } catch (e) {
    return null;
  }
}

export { held };
