// The coordinate reader's cases, for its test and its benchmark, and a loader of the
// page's own module (it needs nothing of a browser's).
export function loadCoords() {
  return import(new URL("../../app/static/coords.js", import.meta.url).href);
}

// [text, lat, lng, form, note (when the text could be read more than one way)]
export const POINTS = [
  ["48.8584, 2.2945", 48.8584, 2.2945, "decimal"],
  ["48.8584 2.2945", 48.8584, 2.2945, "decimal"],
  ["48.8584;2.2945", 48.8584, 2.2945, "decimal"],
  ["  (-33.8688, 151.2093) ", -33.8688, 151.2093, "decimal"],
  ["-33.8688,151.2093", -33.8688, 151.2093, "decimal"],
  ["+40.7, -74", 40.7, -74, "decimal"],
  ["90, -180", 90, -180, "decimal"],
  ["48,85 2,35", 48.85, 2.35, "decimal"],
  ["48,8584; 2,2945", 48.8584, 2.2945, "decimal"],
  ["-33,86 151,2", -33.86, 151.2, "decimal"],
  ["48,2", 48, 2, "decimal"],
  ["48.8584° N, 2.2945° E", 48.8584, 2.2945, "hemisphere"],
  ["S 33.86 E 151.2", -33.86, 151.2, "hemisphere"],
  ["33.86S 151.2E", -33.86, 151.2, "hemisphere"],
  ["40.7128 N 74.0060 W", 40.7128, -74.006, "hemisphere"],
  ["E 2.2945 N 48.8584", 48.8584, 2.2945, "hemisphere"],
  ["48°51'30.2\"N 2°17'40.2\"E", 48 + 51 / 60 + 30.2 / 3600, 2 + 17 / 60 + 40.2 / 3600, "hemisphere"],
  ["48º 51′ 30″ N, 2º 17′ 40″ E", 48 + 51 / 60 + 30 / 3600, 2 + 17 / 60 + 40 / 3600, "hemisphere"],
  ["33°52'10\"S 151°12'30\"E", -(33 + 52 / 60 + 10 / 3600), 151 + 12 / 60 + 30 / 3600, "hemisphere"],
  ["48 51 30 N 2 17 40 E", 48 + 51 / 60 + 30 / 3600, 2 + 17 / 60 + 40 / 3600, "hemisphere"],
  ["N 48° 51.503' E 002° 17.670'", 48 + 51.503 / 60, 2 + 17.67 / 60, "hemisphere"],
  ["48°51.503'N, 2°17.670'E", 48 + 51.503 / 60, 2 + 17.67 / 60, "hemisphere"],
  ["-33.86° 151.2°", -33.86, 151.2, "hemisphere"],
  ["https://www.google.com/maps/@48.8583701,2.2944813,17z", 48.8583701, 2.2944813, "link"],
  ["https://www.google.com/maps/place/Eiffel+Tower/@48.8583701,2.2919064,17z/data=!3m1!4b1!4m6!3m5!1s0x0:0x0!8m2!3d48.8583701!4d2.2944813",
    48.8583701, 2.2944813, "link"],
  ["https://maps.google.com/?q=48.8584,2.2945", 48.8584, 2.2945, "link"],
  ["https://www.google.com/maps?ll=-33.86,151.2&z=12", -33.86, 151.2, "link"],
  ["https://www.google.com/maps/search/?api=1&query=47.5951518%2C-122.3316393", 47.5951518, -122.3316393, "link"],
  ["https://maps.apple.com/?ll=50.894967,4.341626&q=Atomium", 50.894967, 4.341626, "link"],
  ["https://maps.apple.com/?q=50.894967,4.341626", 50.894967, 4.341626, "link"],
  ["https://www.openstreetmap.org/#map=15/48.8584/2.2945", 48.8584, 2.2945, "link"],
  ["https://www.openstreetmap.org/?mlat=48.8584&mlon=2.2945#map=12/48.0/2.0", 48.8584, 2.2945, "link"],
  ["geo:48.8584,2.2945", 48.8584, 2.2945, "geo"],
  ["geo:48.8584,2.2945,35;u=10", 48.8584, 2.2945, "geo"],
  ["GEO:-33.86,151.2?z=10", -33.86, 151.2, "geo"],
  ["geo:0,0?q=48.8584,2.2945(Eiffel Tower)", 48.8584, 2.2945, "geo"],
  // Places named by a link's query or path win over its map view.
  ["geo:0,0?q=51.5007,-0.1246(Big Ben)", 51.5007, -0.1246, "geo"],
  ["geo:0,0?q=-33.8568%2C151.2153", -33.8568, 151.2153, "geo"],
  ["https://www.google.com/maps/place/51.5007,-0.1246/@51.5012,-0.1300,16z", 51.5007, -0.1246, "link"],
  ["https://www.google.com/maps/search/-33.8568,+151.2153?entry=tts", -33.8568, 151.2153, "link"],
  ["https://www.google.com/maps/search/35.6586%2C139.7454", 35.6586, 139.7454, "link"],
  ["https://www.google.com/maps/dir/51.5007,-0.1246/51.5055,-0.0754/@51.50,-0.10,14z", 51.5055, -0.0754, "link"],
  ["https://www.google.com/maps/dir/Big+Ben/Tower+Bridge/@51.50,-0.10,14z/data=!4m14!4m13!1m5!1m1!1s0x0:0x1!2m2!1d-0.1246!2d51.5007!1m5!1m1!1s0x0:0x2!2m2!1d-0.0754!2d51.5055",
    51.5055, -0.0754, "link"],
  ["https://www.openstreetmap.org/#map%3D17%2F51.50070%2F-0.12460", 51.5007, -0.1246, "link"],
  ["https://www.openstreetmap.org/#map=17%2F51.50070%2F-0.12460&layers=C", 51.5007, -0.1246, "link"],
  // Short links: the south-west corner of the cell the code names.
  ["https://osm.org/go/wAAA", 0, 0, "link"],
  ["https://www.openstreetmap.org/go/AAAA--?m", -90, -180, "link"],
  // Degrees, minutes and seconds in the ways people write them.
  ["51:30:2.5N 0:7:28.6W", 51 + 30 / 60 + 2.5 / 3600, -(7 / 60 + 28.6 / 3600), "hemisphere"],
  ["51d 30' 2.5\" N 0d 7' 28.6\" W", 51 + 30 / 60 + 2.5 / 3600, -(7 / 60 + 28.6 / 3600), "hemisphere"],
  ["51 deg 30 min 2.5 sec north, 0 deg 7 min 28.6 sec west", 51 + 30 / 60 + 2.5 / 3600, -(7 / 60 + 28.6 / 3600), "hemisphere"],
  ["33 degrees 51' 24\" South 151 degrees 12' 55\" East", -(33 + 51 / 60 + 24 / 3600), 151 + 12 / 60 + 55 / 3600, "hemisphere"],
  ["33.51.24S 151.12.55E", -(33 + 51 / 60 + 24 / 3600), 151 + 12 / 60 + 55 / 3600, "hemisphere"],
  ["33.51.24, 151.12.55", 33 + 51 / 60 + 24 / 3600, 151 + 12 / 60 + 55 / 3600, "hemisphere"],
  ["51,500694° -0,124611°", 51.500694, -0.124611, "hemisphere"],
  ["Lat: 51.5007, Lon: -0.1246", 51.5007, -0.1246, "decimal"],
  // Packed and unmarked forms, each saying how it was read.
  ["5130.0417N 00007.4767W", 51 + 30.0417 / 60, -(7.4767 / 60), "hemisphere",
    "5130.0417 read as 51° 30.0417′ (degrees and minutes written together); 00007.4767 read as 0° 07.4767′ (degrees and minutes written together)."],
  ["513002N 0000729W", 51 + 30 / 60 + 2 / 3600, -(7 / 60 + 29 / 3600), "hemisphere",
    "513002 read as 51° 30′ 02″ (degrees, minutes and seconds written together); 0000729 read as 0° 07′ 29″ (degrees, minutes and seconds written together)."],
  ["3351.4, 15112.9", 33 + 51.4 / 60, 151 + 12.9 / 60, "decimal",
    "3351.4 read as 33° 51.4′ (degrees and minutes written together); 15112.9 read as 151° 12.9′ (degrees and minutes written together)."],
  ["51 30 2.5, -0 7 28.6", 51 + 30 / 60 + 2.5 / 3600, -(7 / 60 + 28.6 / 3600), "hemisphere", "Read as degrees, minutes and seconds."],
  ["-33 51 24 151 12 55", -(33 + 51 / 60 + 24 / 3600), 151 + 12 / 60 + 55 / 3600, "hemisphere", "Read as degrees, minutes and seconds."],
  ["51 30.04; -0 7.48", 51 + 30.04 / 60, -(7.48 / 60), "hemisphere", "Read as degrees and decimal minutes."],
  // Plus codes: the centre of the code's area.
  ["8FW4V75V+8Q", 48.8583125, 2.2944375, "pluscode"],
  ["8fvc9g8f+6x", 47.3655625, 8.5249375, "pluscode"],
  ["8FVC9G8F+6XQ", 47.3655875, 8.524984375, "pluscode"],
  ["8FVC0000+", 47.5, 8.5, "pluscode"],
  ["4RRH0000+", -33.5, 151.5, "pluscode"],
];

// [text, message]
export const REFUSED = [
  ["95, 10", "Latitude 95 is out of range: it must be between -90 and 90."],
  ["-90.5 0", "Latitude -90.5 is out of range: it must be between -90 and 90."],
  ["48.85, 181", "Longitude 181 is out of range: it must be between -180 and 180."],
  ["91° N, 2° E", "Latitude 91 is out of range: it must be between -90 and 90."],
  ["48° 61' N, 2° E", "Minutes must be below 60."],
  ["48° 51' 60\" N, 2° E", "Seconds must be below 60."],
  ["48.5° 30' N 2° E", "Degrees with a fraction cannot have minutes as well."],
  ["-48.85 N, 2.29 E", "Use either a sign or a hemisphere letter, not both."],
  ["48.85 N, 2.29 S", "Both values are latitudes (N/S)."],
  ["2.29 E 48.85 W", "Both values are longitudes (E/W)."],
  ["48 51 2 17", "Write degrees with ° or add N/S and E/W."],
  ["48.85", "Type latitude and longitude (for example 48.8584, 2.2945 or 48°51'30\"N 2°17'40\"E)."],
  ["48.85, 2.29, 7", "Type latitude and longitude (for example 48.8584, 2.2945 or 48°51'30\"N 2°17'40\"E)."],
  ["1.2.3 4", "Type latitude and longitude (for example 48.8584, 2.2945 or 48°51'30\"N 2°17'40\"E)."],
  ["https://example.com/somewhere", "This link has no coordinates in it: paste one from a pinned place, or search by name."],
  ["https://www.google.com/maps/place/Eiffel+Tower", "This link has no coordinates in it: paste one from a pinned place, or search by name."],
  ["https://maps.apple.com/?ll=95,2", "Latitude 95 is out of range: it must be between -90 and 90."],
  ["geo:paris", "That geo: link is not in the form geo:latitude,longitude."],
  ["geo:48.85,200", "Longitude 200 is out of range: it must be between -180 and 180."],
  ["V75V+8Q Paris", "Short plus codes need a town to complete them: paste the full code (for example 8FW4V75V+8Q)."],
  ["V75V+8Q", "A plus code needs its full form: eight characters, then + (for example 8FW4V75V+8Q)."],
  ["8FW4V75V+8", "A plus code has at least two characters after the +."],
  ["8FW40V00+", "That plus code is padded wrongly."],
  ["8F000000+8Q", "That plus code is padded wrongly."],
  ["XFW4V75V+8Q", "That plus code is outside the world."],
  // Minutes of 75 make no packed form: what is left is a latitude out of range.
  ["4075.5N 07400.0W", "Latitude 4075.5 is out of range: it must be between -90 and 90."],
  ["51 75 2, 0 7 28", "Minutes must be below 60."],
  ["https://osm.org/go/wA!A", "That OpenStreetMap short link is not one."],
];

// Texts that name a place rather than a point: [text, what is searched for].
export const NAMED = [
  ["geo:0,0?q=Tower+Bridge,+London", "Tower Bridge, London"],
  ["geo:0,0?q=1%20Infinite%20Loop%2C%20Cupertino", "1 Infinite Loop, Cupertino"],
  ["Tower Bridge", "Tower Bridge"],
];

// Place names and other text that is no point: searched by name instead.
export const NOT_POINTS = ["paris", "New York", "São Paulo", "東京", "N", "NEW", "", "   ", "Route 66", "St. John's",
  "Sydney south", "10 Downing St", "geo:0,0?q=Tower+Bridge"];
