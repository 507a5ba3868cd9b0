// The command client's cutting of the event stream into blocks, however the reads fall.
import assert from "node:assert/strict";
import { test } from "node:test";
import { blockReader } from "./ipc_client.mjs";

const stream = 'event: hello\ndata: {}\n\ndata: [{"k":"reply","v":"a\\nb"}]\n\n: keep-alive\n\n\ndata: [1]\n\n';
const whole = ["event: hello\ndata: {}", 'data: [{"k":"reply","v":"a\\nb"}]', ": keep-alive", "\ndata: [1]"];

test("blocks come out the same for every way the stream is cut into reads", () => {
  const cuts = [[stream.length]];
  for (let i = 1; i < stream.length; i++) cuts.push([i, stream.length]);
  for (let i = 1; i < stream.length; i += 3) for (let j = i + 1; j < stream.length; j += 5) cuts.push([i, j, stream.length]);
  cuts.push([...stream].map((_, i) => i + 1));
  for (const ends of cuts) {
    const read = blockReader();
    const blocks = [];
    let from = 0;
    for (const end of ends) {
      blocks.push(...read(stream.slice(from, end)));
      from = end;
    }
    assert.deepEqual(blocks, whole, `reads ending at ${ends.join(",")}`);
  }
});

test("a block is kept until its end arrives, and an empty read changes nothing", () => {
  const read = blockReader();
  assert.deepEqual(read("data: [1]\n"), []);
  assert.deepEqual(read(""), []);
  assert.deepEqual(read("\ndata: [2]"), ["data: [1]"]);
  assert.deepEqual(read("\n\n"), ["data: [2]"]);
});
