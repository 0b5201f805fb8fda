// Cross-check of the mesh link's companion-protocol codec against @liamcottle/meshcore.js
// (pinned in package.json). Reads {"frames": [hex of '>' wire frames], "key": hex, "time": n,
// "lpp": [hex]} on stdin and prints JSON: what the library parsed from each frame, the command
// payloads it builds, and its reading of the LPP lists.
import SerialConnection from "@liamcottle/meshcore.js/src/connection/serial_connection.js";
import CayenneLpp from "@liamcottle/meshcore.js/src/cayenne_lpp.js";
import Constants from "@liamcottle/meshcore.js/src/constants.js";
import { readFileSync } from "node:fs";

const hex = (b) => Buffer.from(b).toString("hex");
const bytes = (h) => Uint8Array.from(Buffer.from(h, "hex"));

class Capture extends SerialConnection {
  constructor() {
    super();
    this.written = [];
  }
  async write(b) {
    this.written.push(hex(b));
  }
}

// Plain JSON of a parsed record: byte arrays as hex.
const plain = (o) =>
  JSON.parse(JSON.stringify(o, (k, v) => (v instanceof Uint8Array ? hex(v) : v)));

const input = JSON.parse(readFileSync(0, "utf8"));
const conn = new Capture();
const parsed = [];
const codes = { ...Constants.ResponseCodes, ...Constants.PushCodes };
for (const [name, code] of Object.entries(codes)) {
  conn.on(code, (data) => parsed.push({ event: name, code, data: plain(data) }));
}
for (const f of input.frames) await conn.onDataReceived(bytes(f));
// The library hands events out through timers: let them all run.
await new Promise((resolve) => setTimeout(resolve, 0));

const key = bytes(input.key);
const commands = {};
const build = async (name, fn) => {
  conn.written = [];
  await fn();
  commands[name] = conn.written[0];
};
await build("appStart", () => conn.sendCommandAppStart());
await build("getContacts", () => conn.sendCommandGetContacts());
await build("setDeviceTime", () => conn.sendCommandSetDeviceTime(input.time));
await build("selfAdvertFlood", () => conn.sendCommandSendSelfAdvert(Constants.SelfAdvertTypes.Flood));
await build("selfAdvertZeroHop", () => conn.sendCommandSendSelfAdvert(Constants.SelfAdvertTypes.ZeroHop));
await build("setRadioParams", () => conn.sendCommandSetRadioParams(868100, 125000, 11, 5));
await build("removeContact", () => conn.sendCommandRemoveContact(key));
await build("getBattery", () => conn.sendCommandGetBatteryVoltage());
await build("deviceQuery", () => conn.sendCommandDeviceQuery(3));
await build("login", () => conn.sendCommandSendLogin(key, "frobnula"));
await build("telemetryReq", () => conn.sendCommandSendTelemetryReq(key));

const lpp = (input.lpp || []).map((h) => plain(CayenneLpp.parse(bytes(h))));
const version = JSON.parse(
  readFileSync(new URL("./node_modules/@liamcottle/meshcore.js/package.json", import.meta.url), "utf8"),
).version;
process.stdout.write(JSON.stringify({ version, parsed, commands, lpp }));
