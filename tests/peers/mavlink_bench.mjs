// Times node-mavlink's splitter and parser over a capture: the fixture frames (mixed MAVLink 1
// and 2) written back to back, the capture fed <iterations> times as one chunk per copy.
//   node mavlink_bench.mjs <frames.txt> <iterations>
// Prints one JSON object: {"frames":..., "seconds":..., "framesPerSec":...}.

import fs from 'node:fs'
import { splitAndParse, fromHex } from './mavlink_common.mjs'

const [file, itersText] = process.argv.slice(2)
const iterations = Number(itersText || '10000')
if (!file || !(iterations > 0)) {
  console.error('usage: node mavlink_bench.mjs <frames.txt> <iterations>')
  process.exit(2)
}
const frames = fs
  .readFileSync(file, 'utf8')
  .split('\n')
  .filter((l) => l && !l.startsWith('#'))
  .map((l) => fromHex(l.trim().split(/\s+/).pop()))
const capture = Buffer.concat(frames)

async function run(n) {
  const chunks = new Array(n).fill(capture)
  const t0 = process.hrtime.bigint()
  const { packets, invalid } = await splitAndParse(chunks)
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9
  if (packets.length !== n * frames.length || invalid !== 0) {
    throw new Error(`parsed ${packets.length} of ${n * frames.length} frames, ${invalid} invalid`)
  }
  return { frames: packets.length, seconds }
}

await run(Math.max(1, Math.floor(iterations / 10))) // warm-up
const { frames: n, seconds } = await run(iterations)
console.log(JSON.stringify({ frames: n, seconds, framesPerSec: n / seconds }))
