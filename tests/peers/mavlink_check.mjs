// Parses ground-station heartbeats with node-mavlink and prints what it read, one JSON object
// per frame:  node mavlink_check.mjs <hex frame>...
// A frame that the splitter rejects (bad checksum, wrong length) is reported with "accepted":
// false; the exit code is 0 when every frame was accepted.

import { minimal, x25crc } from 'node-mavlink'
import { splitAndParse, fromHex } from './mavlink_common.mjs'

const frames = process.argv.slice(2).map(fromHex)
if (frames.length === 0) {
  console.error('usage: node mavlink_check.mjs <hex frame>...')
  process.exit(2)
}

let allAccepted = true
for (const frame of frames) {
  // One stream per frame, so that a rejected frame cannot hide behind its neighbours.
  const { packets, valid, invalid, unknown } = await splitAndParse([frame])
  const accepted = valid === 1 && invalid === 0 && unknown === 0 && packets.length === 1
  const out = { accepted, length: frame.length }
  if (packets.length === 1) {
    const p = packets[0]
    const hb = p.protocol.data(p.payload, minimal.Heartbeat)
    Object.assign(out, {
      magic: frame[0],
      seq: p.header.seq,
      sysid: p.header.sysid,
      compid: p.header.compid,
      msgid: p.header.msgid,
      payloadLength: p.header.payloadLength,
      crc: p.crc,
      crcFromExtra: x25crc(frame, 1, 2, minimal.Heartbeat.MAGIC_NUMBER),
      customMode: hb.customMode,
      type: hb.type,
      autopilot: hb.autopilot,
      baseMode: hb.baseMode,
      systemStatus: hb.systemStatus,
      mavlinkVersion: hb.mavlinkVersion,
    })
  }
  allAccepted &&= accepted
  console.log(JSON.stringify(out))
}
process.exit(allAccepted ? 0 : 1)
