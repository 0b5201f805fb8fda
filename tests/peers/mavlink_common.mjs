// Shared by the MAVLink peer scripts: runs bytes through node-mavlink's splitter and parser.

import { MavLinkPacketSplitter, MavLinkPacketParser } from 'node-mavlink'

// Resolves to { packets, valid, invalid, unknown } for the bytes written as one stream.
export function splitAndParse(chunks) {
  return new Promise((resolve, reject) => {
    const splitter = new MavLinkPacketSplitter()
    const parser = new MavLinkPacketParser()
    const packets = []
    parser.on('data', (p) => packets.push(p))
    parser.on('error', reject)
    splitter.on('error', reject)
    parser.on('finish', () =>
      resolve({
        packets,
        valid: splitter.validPackages,
        invalid: splitter.invalidPackages,
        unknown: splitter.unknownPackagesCount,
      }),
    )
    splitter.pipe(parser)
    for (const c of chunks) splitter.write(c)
    splitter.end()
  })
}

export function fromHex(text) {
  if (!/^([0-9a-fA-F]{2})*$/.test(text)) throw new Error(`not hex: ${text}`)
  return Buffer.from(text, 'hex')
}
