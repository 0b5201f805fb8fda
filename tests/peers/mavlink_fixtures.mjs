// Writes the MAVLink fixtures that the C++ tests read, from frames that node-mavlink built:
//   ../fixtures/mavlink/frames.txt   one frame per line
//   ../fuzz/corpus/mavlink/*         the same frames (and a few gimbal frames) as fuzz seeds
// Run with: node tests/peers/mavlink_fixtures.mjs
//
// Each frame comes in four forms: version 1, version 2 with a non-zero last payload byte,
// signed version 2, and version 2 whose trailing zero bytes the serializer dropped. Every frame
// is read back through the splitter (which verifies the checksum) and the parser, and the line
// records what the parser read.

import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import {
  MavLinkProtocolV1,
  MavLinkProtocolV2,
  MavLinkPacketSignature,
  minimal,
  common,
  x25crc,
} from 'node-mavlink'
import { splitAndParse } from './mavlink_common.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const fixtureFile = path.join(here, '..', 'fixtures', 'mavlink', 'frames.txt')
const corpusDir = path.join(here, '..', 'fuzz', 'corpus', 'mavlink')

const KEY = MavLinkPacketSignature.key('quibo fixture key')
const SIGN_TIME = Date.UTC(2024, 0, 2, 3, 4, 5) // fixed, so the files do not change per run

function heartbeat(trailingZero) {
  const m = new minimal.Heartbeat()
  m.customMode = 4
  m.type = 2 // quadrotor
  m.autopilot = 3 // ArduPilot
  m.baseMode = 0x51
  m.systemStatus = trailingZero ? 0 : 4
  m.mavlinkVersion = trailingZero ? 0 : 3
  return m
}

function attitude(trailingZero) {
  const m = new common.Attitude()
  m.timeBootMs = 123456
  m.roll = 0.125
  m.pitch = -0.25
  m.yaw = 1.5
  m.rollspeed = 0.01
  m.pitchspeed = trailingZero ? 0 : -0.02
  m.yawspeed = trailingZero ? 0 : 0.05
  return m
}

function globalPos(trailingZero) {
  const m = new common.GlobalPositionInt()
  m.timeBootMs = 654321
  m.lat = 473977418
  m.lon = 85455939
  m.alt = 488000
  m.relativeAlt = 12000
  m.vx = 120
  m.vy = -40
  m.vz = trailingZero ? 0 : 5
  m.hdg = trailingZero ? 0 : 9000
  return m
}

function commandLong(trailingZero) {
  const m = new common.CommandLong()
  m._param1 = 1
  m._param2 = 21196
  m._param3 = 0
  m._param4 = 0
  m._param5 = 0
  m._param6 = 0
  m._param7 = 0
  m.command = 400 // MAV_CMD_COMPONENT_ARM_DISARM
  m.targetSystem = trailingZero ? 0 : 1
  m.targetComponent = trailingZero ? 0 : 1
  m.confirmation = trailingZero ? 0 : 2
  return m
}

function commandAck(trailingZero) {
  const m = new common.CommandAck()
  m.command = 400
  m.result = trailingZero ? 0 : 4
  m.progress = 0
  m.resultParam2 = 0
  m.targetSystem = trailingZero ? 0 : 255
  m.targetComponent = trailingZero ? 0 : 190
  return m
}

const MESSAGES = [
  ['heartbeat', heartbeat],
  ['attitude', attitude],
  ['global_position_int', globalPos],
  ['command_long', commandLong],
  ['command_ack', commandAck],
]

function build(kind, make, seq, sysid, compid) {
  switch (kind) {
    case 'v1':
      return new MavLinkProtocolV1(sysid, compid).serialize(make(false), seq)
    case 'v2':
      return new MavLinkProtocolV2(sysid, compid).serialize(make(false), seq)
    case 'v2signed': {
      const p = new MavLinkProtocolV2(sysid, compid, MavLinkProtocolV2.IFLAG_SIGNED)
      return p.sign(p.serialize(make(false), seq), 7, KEY, SIGN_TIME)
    }
    case 'v2trunc':
      return new MavLinkProtocolV2(sysid, compid).serialize(make(true), seq)
  }
  throw new Error(kind)
}

const lines = [
  `# MAVLink frames written by node-mavlink ${JSON.parse(fs.readFileSync(path.join(here, 'node_modules', 'node-mavlink', 'package.json'))).version} (tests/peers/mavlink_fixtures.mjs); do not edit.`,
  '# name version msgid len seq sysid compid crc_extra checksum signed hex',
  '# len is the header payload length; checksum the frame checksum read by the parser.',
]
const seeds = {}
let seq = 0
for (const kind of ['v1', 'v2', 'v2signed', 'v2trunc']) {
  for (const [msgName, make] of MESSAGES) {
    seq = (seq + 37) & 0xff
    const sysid = 1 + (seq % 3)
    const compid = kind === 'v1' ? 1 : 190
    const frame = build(kind, make, seq, sysid, compid)
    const { packets, valid, invalid, unknown } = await splitAndParse([frame])
    if (valid !== 1 || invalid !== 0 || unknown !== 0 || packets.length !== 1) {
      throw new Error(`node-mavlink rejected its own ${kind} ${msgName}`)
    }
    const p = packets[0]
    const h = p.header
    const version = frame[0] === 0xfe ? 1 : 2
    const signed = p.signature !== null && p.signature !== undefined
    if (signed !== (kind === 'v2signed')) throw new Error(`signature state of ${kind} ${msgName}`)
    if (signed && !p.signature.matches(KEY)) throw new Error('signature does not match')
    const extra = make(false).constructor.MAGIC_NUMBER
    const tail = signed ? 2 + MavLinkPacketSignature.SIGNATURE_LENGTH : 2
    if (x25crc(frame, 1, tail, extra) !== p.crc) throw new Error(`checksum of ${kind} ${msgName}`)
    const name = `${kind}_${msgName}`
    lines.push(
      [name, version, h.msgid, h.payloadLength, h.seq, h.sysid, h.compid, extra, p.crc,
       signed ? 1 : 0, frame.toString('hex')].join(' '),
    )
    seeds[name] = frame
  }
}

// Gimbal frames (message 203, four floats; no node-mavlink definition, checksum extra 0).
function gimbal(version, zoom, truncate) {
  const payload = Buffer.alloc(16)
  payload.writeFloatLE(0, 0)
  payload.writeFloatLE(1.5, 4)
  payload.writeFloatLE(-2.25, 8)
  payload.writeFloatLE(zoom, 12)
  let body = payload
  if (truncate) {
    let n = body.length
    while (n > 1 && body[n - 1] === 0) n--
    body = body.subarray(0, n)
  }
  const header = version === 1
    ? Buffer.from([0xfe, body.length, 9, 255, 0, 203])
    : Buffer.from([0xfd, body.length, 0, 0, 9, 255, 0, 203, 0, 0])
  const frame = Buffer.concat([header, body, Buffer.alloc(2)])
  frame.writeUInt16LE(x25crc(frame, 1, 2, 0), frame.length - 2)
  return frame
}
seeds.v1_gimbal_in = gimbal(1, 1, false)
seeds.v2_gimbal_out = gimbal(2, 2, false)
seeds.v2_gimbal_stop_truncated = gimbal(2, 0, true)
seeds.v2_gimbal_nan = gimbal(2, NaN, false)

fs.mkdirSync(path.dirname(fixtureFile), { recursive: true })
fs.writeFileSync(fixtureFile, lines.join('\n') + '\n')
fs.mkdirSync(corpusDir, { recursive: true })
for (const [name, bytes] of Object.entries(seeds)) fs.writeFileSync(path.join(corpusDir, name), bytes)
console.log(`wrote ${lines.length - 3} frames to ${fixtureFile} and ${Object.keys(seeds).length} seeds`)
