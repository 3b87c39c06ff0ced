// Test peer: a webhook receiver that verifies each delivery with the
// standardwebhooks reference library and nothing else. It knows one secret
// (WEBHOOK_SECRET, "whsec_..."), listens on 127.0.0.1 at a port the system
// picks, answers 204 to a delivery that verifies and 400 to any other, and
// writes one line per delivery to standard output: "verified <webhook-id>"
// or "refused <webhook-id> <reason>". CLOCK_SKEW_SECONDS moves its clock,
// so that a delivery looks as old (or as new) as a replayed one would.
import http from "node:http";
import { Webhook } from "standardwebhooks";

const skewMs = Number(process.env.CLOCK_SKEW_SECONDS || "0") * 1000;
if (skewMs !== 0) {
  const now = Date.now;
  Date.now = () => now() + skewMs;
}
const hook = new Webhook(process.env.WEBHOOK_SECRET);

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    const body = Buffer.concat(chunks).toString("utf8");
    const id = req.headers["webhook-id"] || "-";
    try {
      hook.verify(body, req.headers);
      process.stdout.write(`verified ${id}\n`);
      res.writeHead(204).end();
    } catch (err) {
      process.stdout.write(`refused ${id} ${err.message}\n`);
      res.writeHead(400).end();
    }
  });
});
server.listen(0, "127.0.0.1");
process.on("SIGTERM", () => server.close(() => process.exit(0)));
