// A stand-in for a Nominatim-compatible geocoder on loopback: answers /search from
// a table of queries, or fails as a real one can (refusing, too slow, garbage).
// Records every request with its time, so tests can check how the page asks.
import { createServer } from "node:http";
import { once } from "node:events";

export class FakeGeocoder {
  constructor(answers) {
    this.answers = answers; // {lower-case query: [nominatim places]}
    this.mode = "ok"; // "ok", "down", "slow", "garbage", "not-json", "error"
    this.requests = []; // [{q, at, params}]
    this.delays = {}; // {lower-case query: ms before answering}
    this.sockets = new Set();
    this.server = createServer((req, res) => this.answer(req, res));
    this.server.on("connection", (s) => {
      this.sockets.add(s);
      s.on("close", () => this.sockets.delete(s));
    });
  }

  async start() {
    this.server.listen(0, "127.0.0.1");
    await once(this.server, "listening");
    this.base = `http://127.0.0.1:${this.server.address().port}`;
  }

  answer(req, res) {
    const url = new URL(req.url, this.base);
    this.requests.push({ q: url.searchParams.get("q"), at: Date.now(), path: url.pathname, params: Object.fromEntries(url.searchParams) });
    const headers = { "Access-Control-Allow-Origin": "*", "Content-Type": "application/json" };
    if (this.mode === "down") return req.socket.destroy();
    if (this.mode === "slow") return; // never answers; closed by stop()
    if (this.mode === "error") {
      res.writeHead(503, headers);
      return res.end('{"error": "busy"}');
    }
    const delay = this.delays[(url.searchParams.get("q") || "").toLowerCase()];
    if (delay) {
      const answerLater = () => this.reply(url, res, headers);
      return void setTimeout(answerLater, delay);
    }
    this.reply(url, res, headers);
  }

  reply(url, res, headers) {
    res.writeHead(200, headers);
    if (this.mode === "not-json") return res.end("<html>rate limited</html>");
    if (this.mode === "garbage") return res.end(JSON.stringify({ places: [{ lat: 1, lon: 2 }] }));
    res.end(JSON.stringify(this.answers[(url.searchParams.get("q") || "").toLowerCase()] || []));
  }

  async stop() {
    for (const s of this.sockets) s.destroy();
    this.server.close();
  }
}
