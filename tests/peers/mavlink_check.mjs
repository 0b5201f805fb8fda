// Parses MAVLink frames with node-mavlink and prints what it read, one JSON object per frame:
//   node mavlink_check.mjs <hex frame>...
// Each frame's checksum is checked by the splitter against the CRC extra of its message; a frame
// that the splitter rejects (bad checksum, wrong length, unknown message) is reported with
// "accepted": false. Accepted frames of a message of the common set are decoded: "message" is
// its name and "fields" its fields by node-mavlink's names (64-bit integers as decimal text).
// Heartbeats also carry their fields at the top level. The exit code is 0 when every frame was
// accepted.

import { minimal, common, x25crc } from 'node-mavlink'
import { splitAndParse, fromHex } from './mavlink_common.mjs'

const REGISTRY = { ...minimal.REGISTRY, ...common.REGISTRY }

const frames = process.argv.slice(2).map(fromHex)
if (frames.length === 0) {
  console.error('usage: node mavlink_check.mjs <hex frame>...')
  process.exit(2)
}

function plain(v) {
  if (typeof v === 'bigint') return v.toString()
  if (Array.isArray(v)) return v.map(plain)
  return v
}

let allAccepted = true
for (const frame of frames) {
  // One stream per frame, so that a rejected frame cannot hide behind its neighbours.
  const { packets, valid, invalid, unknown } = await splitAndParse([frame])
  const accepted = valid === 1 && invalid === 0 && unknown === 0 && packets.length === 1
  const out = { accepted, length: frame.length }
  if (packets.length === 1) {
    const p = packets[0]
    const clazz = REGISTRY[p.header.msgid]
    Object.assign(out, {
      magic: frame[0],
      seq: p.header.seq,
      sysid: p.header.sysid,
      compid: p.header.compid,
      msgid: p.header.msgid,
      payloadLength: p.header.payloadLength,
      crc: p.crc,
    })
    if (clazz) {
      out.crcFromExtra = x25crc(frame, 1, 2, clazz.MAGIC_NUMBER)
      out.message = clazz.MSG_NAME
      const data = p.protocol.data(p.payload, clazz)
      out.fields = {}
      for (const f of clazz.FIELDS) out.fields[f.name] = plain(data[f.name])
      if (clazz === minimal.Heartbeat) {
        Object.assign(out, {
          customMode: data.customMode,
          type: data.type,
          autopilot: data.autopilot,
          baseMode: data.baseMode,
          systemStatus: data.systemStatus,
          mavlinkVersion: data.mavlinkVersion,
        })
      }
    }
  }
  allAccepted &&= accepted
  console.log(JSON.stringify(out))
}
process.exit(allAccepted ? 0 : 1)
