// Plays the drone's side of a MAVLink link on UDP, with node-mavlink doing the MAVLink work.
//   node drone.mjs <bind port, 0 = any> <relay host:port, or - for none yet> [heartbeat ms]
//
// Binds 127.0.0.1. Every received datagram is split into frames; each frame's checksum is checked
// against the message's CRC extra and reported. A COMMAND_LONG with a good checksum is answered
// with a COMMAND_ACK (same command, result 0) to the address it came from. The drone's own
// heartbeat (quadrotor, ArduPilot, system 1 component 1) goes to the relay address every
// heartbeat period (default 1000 ms, 0 = none), the first one at once.
//
// One JSON object per line on stdout:
//   {"event":"ready","port":P}
//   {"event":"frame","from":"h:p","version":2,"msgid":0,"len":9,"seq":S,"sysid":255,"compid":0,
//    "signed":false,"crc_ok":true,"hex":"..."}  crc_ok is null for a message id node-mavlink does
//    not know; heartbeats add mav_type, autopilot, base_mode, custom_mode, system_status,
//    mavlink_version; COMMAND_LONG adds command, target_system, target_component
//   {"event":"malformed","from":"h:p","offset":O,"length":N,"reason":"..."}  bytes that are no frame
//   {"event":"heartbeat_sent","seq":S,"to":"h:p","hex":"..."}
//   {"event":"ack_sent","command":C,"seq":S,"to":"h:p","hex":"..."}
//   {"event":"sent","name":"attitude","seq":S,"to":"h:p","hex":"..."}  after a stdin command
//   {"event":"target","to":"h:p"}
//   {"event":"error","text":"..."}  a stdin command that could not be carried out
//
// Commands on stdin, one per line:
//   send <heartbeat|attitude|global_position_int|command_long|command_ack> [v1]
//   raw <hex datagram>          sent as it stands
//   target <host:port>          where heartbeats and sent frames go from now on
// The drone exits when stdin closes.

import dgram from 'node:dgram'
import readline from 'node:readline'
import {
  MavLinkProtocol,
  MavLinkProtocolV1,
  MavLinkProtocolV2,
  MavLinkPacketSignature,
  MSG_ID_MAGIC_NUMBER,
  minimal,
  common,
  x25crc,
} from 'node-mavlink'
import { fromHex } from './mavlink_common.mjs'

const SYSID = 1
const COMPID = 1

const [bindText, relayText, hbText] = process.argv.slice(2)
const bindPort = Number(bindText)
const heartbeatMs = hbText === undefined ? 1000 : Number(hbText)
if (!Number.isInteger(bindPort) || bindPort < 0 || bindPort > 65535 || relayText === undefined ||
    !(heartbeatMs >= 0)) {
  console.error('usage: node drone.mjs <bind port> <relay host:port | -> [heartbeat ms]')
  process.exit(2)
}

function emit(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n')
}

function splitHostPort(text) {
  const i = text.lastIndexOf(':')
  if (i <= 0) return null
  const host = text.slice(0, i).replace(/^\[(.*)\]$/, '$1')
  const port = Number(text.slice(i + 1))
  if (!Number.isInteger(port) || port <= 0 || port > 65535) return null
  return { host, port }
}

let target = null
if (relayText !== '-') {
  target = splitHostPort(relayText)
  if (!target) {
    console.error(`bad relay address: ${relayText}`)
    process.exit(2)
  }
}

const v1 = new MavLinkProtocolV1(SYSID, COMPID)
const v2 = new MavLinkProtocolV2(SYSID, COMPID)
let seq = 0
function nextSeq() {
  const s = seq
  seq = (seq + 1) & 0xff
  return s
}

function heartbeat() {
  const m = new minimal.Heartbeat()
  m.customMode = 0
  m.type = minimal.MavType.QUADROTOR
  m.autopilot = minimal.MavAutopilot.ARDUPILOTMEGA
  m.baseMode = minimal.MavModeFlag.CUSTOM_MODE_ENABLED | minimal.MavModeFlag.STABILIZE_ENABLED |
    minimal.MavModeFlag.MANUAL_INPUT_ENABLED
  m.systemStatus = minimal.MavState.STANDBY
  m.mavlinkVersion = 3
  return m
}

function attitude() {
  const m = new common.Attitude()
  m.timeBootMs = Math.floor(process.uptime() * 1000)
  m.roll = 0.05
  m.pitch = -0.1
  m.yaw = 1.25
  m.rollspeed = 0.01
  m.pitchspeed = -0.02
  m.yawspeed = 0.03
  return m
}

function globalPositionInt() {
  const m = new common.GlobalPositionInt()
  m.timeBootMs = Math.floor(process.uptime() * 1000)
  m.lat = 473977418
  m.lon = 85455939
  m.alt = 488000
  m.relativeAlt = 12000
  m.vx = 120
  m.vy = -40
  m.vz = 5
  m.hdg = 9000
  return m
}

function commandLong() {
  const m = new common.CommandLong()
  m.targetSystem = 255
  m.targetComponent = 0
  m.command = 400 // arm/disarm
  m.confirmation = 0
  m._param1 = 1
  return m
}

function commandAck(command = 400, targetSystem = 255, targetComponent = 0) {
  const m = new common.CommandAck()
  m.command = command
  m.result = 0 // accepted
  m.progress = 0
  m.resultParam2 = 0
  m.targetSystem = targetSystem
  m.targetComponent = targetComponent
  return m
}

const NAMED = {
  heartbeat,
  attitude,
  global_position_int: globalPositionInt,
  command_long: commandLong,
  command_ack: () => commandAck(),
}

const socket = dgram.createSocket('udp4')

function sendTo(bytes, to, after) {
  socket.send(bytes, to.port, to.host, (err) => {
    if (err) emit({ event: 'error', text: `send to ${to.host}:${to.port}: ${err.message}` })
    else after()
  })
}

function address(to) {
  return `${to.host}:${to.port}`
}

// Reports one frame at buf[offset...] and returns its length, or 0 when no frame is there.
function handleFrame(buf, offset, rinfo) {
  const from = `${rinfo.address}:${rinfo.port}`
  const rest = buf.subarray(offset)
  const Protocol = rest[0] === MavLinkProtocolV1.START_BYTE ? MavLinkProtocolV1
    : rest[0] === MavLinkProtocolV2.START_BYTE ? MavLinkProtocolV2 : null
  if (!Protocol) {
    emit({ event: 'malformed', from, offset, length: rest.length, reason: 'bad start byte' })
    return 0
  }
  const minimum = Protocol.PAYLOAD_OFFSET + MavLinkProtocol.CHECKSUM_LENGTH
  if (rest.length < minimum) {
    emit({ event: 'malformed', from, offset, length: rest.length, reason: 'too short' })
    return 0
  }
  const isSigned = Protocol === MavLinkProtocolV2 && (rest[2] & MavLinkProtocolV2.IFLAG_SIGNED) !== 0
  const tail = MavLinkProtocol.CHECKSUM_LENGTH + (isSigned ? MavLinkPacketSignature.SIGNATURE_LENGTH : 0)
  const size = Protocol.PAYLOAD_OFFSET + rest[1] + tail
  if (rest.length < size) {
    emit({ event: 'malformed', from, offset, length: rest.length, reason: 'truncated frame' })
    return 0
  }
  const frame = rest.subarray(0, size)
  const protocol = new Protocol()
  const h = protocol.header(frame)
  const extra = MSG_ID_MAGIC_NUMBER[h.msgid]
  const known = extra !== null && extra !== undefined
  const crcOk = known ? x25crc(frame, 1, tail, extra) === protocol.crc(frame) : null
  const out = {
    event: 'frame', from, version: Protocol === MavLinkProtocolV1 ? 1 : 2, msgid: h.msgid,
    len: h.payloadLength, seq: h.seq, sysid: h.sysid, compid: h.compid, signed: isSigned,
    crc_ok: crcOk, hex: frame.toString('hex'),
  }
  let ack = null
  if (crcOk && h.msgid === minimal.Heartbeat.MSG_ID) {
    const hb = protocol.data(protocol.payload(frame), minimal.Heartbeat)
    Object.assign(out, {
      mav_type: hb.type, autopilot: hb.autopilot, base_mode: hb.baseMode,
      custom_mode: hb.customMode, system_status: hb.systemStatus,
      mavlink_version: hb.mavlinkVersion,
    })
  } else if (crcOk && h.msgid === common.CommandLong.MSG_ID) {
    const cmd = protocol.data(protocol.payload(frame), common.CommandLong)
    Object.assign(out, {
      command: cmd.command, target_system: cmd.targetSystem, target_component: cmd.targetComponent,
    })
    ack = { command: cmd.command, sysid: h.sysid, compid: h.compid, v1: Protocol === MavLinkProtocolV1 }
  }
  emit(out)
  if (ack) {
    // The answer goes back where the command came from, in the command's MAVLink version.
    const s = nextSeq()
    const bytes = (ack.v1 ? v1 : v2).serialize(commandAck(ack.command, ack.sysid, ack.compid), s)
    const to = { host: rinfo.address, port: rinfo.port }
    sendTo(bytes, to, () =>
      emit({ event: 'ack_sent', command: ack.command, seq: s, to: address(to), hex: bytes.toString('hex') }))
  }
  return size
}

socket.on('message', (buf, rinfo) => {
  let offset = 0
  while (offset < buf.length) {
    const n = handleFrame(buf, offset, rinfo)
    if (n === 0) break
    offset += n
  }
})

function sendHeartbeat() {
  if (!target) return
  const to = target
  const s = nextSeq()
  const bytes = v2.serialize(heartbeat(), s)
  sendTo(bytes, to, () =>
    emit({ event: 'heartbeat_sent', seq: s, to: address(to), hex: bytes.toString('hex') }))
}

function command(line) {
  const words = line.trim().split(/\s+/).filter((w) => w)
  if (words.length === 0) return
  const [verb, arg, extra] = words
  if (verb === 'target') {
    const t = arg && splitHostPort(arg)
    if (!t) return emit({ event: 'error', text: `bad address: ${line}` })
    target = t
    return emit({ event: 'target', to: address(t) })
  }
  if (!target) return emit({ event: 'error', text: `no target for: ${line}` })
  const to = target
  if (verb === 'send' && arg in NAMED && (extra === undefined || extra === 'v1')) {
    const s = nextSeq()
    const bytes = (extra === 'v1' ? v1 : v2).serialize(NAMED[arg](), s)
    return sendTo(bytes, to, () =>
      emit({ event: 'sent', name: arg, seq: s, to: address(to), hex: bytes.toString('hex') }))
  }
  if (verb === 'raw' && arg !== undefined) {
    let bytes
    try {
      bytes = fromHex(arg)
    } catch (e) {
      return emit({ event: 'error', text: e.message })
    }
    return sendTo(bytes, to, () =>
      emit({ event: 'sent', name: 'raw', seq: null, to: address(to), hex: bytes.toString('hex') }))
  }
  emit({ event: 'error', text: `unknown command: ${line}` })
}

socket.on('error', (err) => {
  console.error(`socket: ${err.message}`)
  process.exit(1)
})

socket.bind(bindPort, '127.0.0.1', () => {
  emit({ event: 'ready', port: socket.address().port })
  if (heartbeatMs > 0) {
    sendHeartbeat()
    setInterval(sendHeartbeat, heartbeatMs)
  }
  const rl = readline.createInterface({ input: process.stdin })
  rl.on('line', command)
  rl.on('close', () => {
    socket.close()
    process.exit(0)
  })
})
