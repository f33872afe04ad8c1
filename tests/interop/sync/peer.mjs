// A sync peer running the reference implementation, driven one command per line on stdin; each
// command is answered with exactly one line on stdout. Used by the interop sync tests.
//
//   new <actor-hex>        start an empty document
//   edit <count> <tag>     make <count> changes, each writing keys named after <tag>
//   fresh                  forget the sync state (a new session with the same document)
//   generate               the next sync message as hex, or "-" when there is none
//   receive <hex>          apply a sync message: "ok", or "error <message>"
//   heads                  the sorted heads as hex, comma separated ("-" when empty)
//   value                  the document as JSON with sorted keys (text objects as {"text": ...})
import * as A from "@automerge/automerge";
import { createInterface } from "node:readline";

let doc = A.init();
let state = A.initSyncState();

// Text objects come out as {"text": "..."} so that they cannot pass for plain strings.
function sortedJson(value) {
    if (A.isImmutableString(value)) return JSON.stringify(value.toString());
    if (typeof value === "string") return `{"text":${JSON.stringify(value)}}`;
    if (Array.isArray(value)) return `[${value.map(sortedJson).join(",")}]`;
    if (value !== null && typeof value === "object") {
        const keys = Object.keys(value).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
        return `{${keys.map((k) => `${JSON.stringify(k)}:${sortedJson(value[k])}`).join(",")}}`;
    }
    return JSON.stringify(value);
}

function edit(count, tag) {
    for (let i = 0; i < count; ++i) {
        doc = A.change(doc, (d) => {
            d[`${tag}${i % 16}`] = i;
            if (!d[tag]) d[tag] = [];
            d[tag].push(`${tag}-${i}`);
        });
    }
}

const commands = {
    new: ([actor]) => { doc = A.init({ actor }); state = A.initSyncState(); return "ok"; },
    edit: ([count, tag]) => { edit(Number(count), tag); return "ok"; },
    fresh: () => { state = A.initSyncState(); return "ok"; },
    generate: () => {
        let message;
        [state, message] = A.generateSyncMessage(doc, state);
        return message ? Buffer.from(message).toString("hex") : "-";
    },
    receive: ([hex]) => {
        try {
            [doc, state] = A.receiveSyncMessage(doc, state, Buffer.from(hex, "hex"));
            return "ok";
        } catch (error) {
            return `error ${String(error.message).replace(/\n/g, " ")}`;
        }
    },
    heads: () => A.getHeads(doc).join(",") || "-",
    value: () => sortedJson(A.toJS(doc)),
};

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
    const [name, ...args] = line.trim().split(" ");
    const command = commands[name];
    process.stdout.write(`${command ? command(args) : `error unknown command ${name}`}\n`);
}
