// Ventrel compaction plugin. When OpenCode compacts a session, the compaction prompt is taken
// from the worker's request file for that session, the model call sees no chat history, its
// output is limited, OpenCode does not continue on its own afterwards, and the compaction pair
// is hidden from later model calls of the session.
import { readFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";

function homeDir() {
  const home = (process.env.HOME || "").trim();
  return home || os.homedir();
}

function requestPath(sessionID) {
  return path.join(homeDir(), ".vntrl", "state", "opencode", "compaction", `${sessionID}.json`);
}

function text(value) {
  if (value === undefined || value === null) return "";
  return String(value).trim();
}

function messageID(message) {
  return text(message?.info?.id ?? message?.id);
}

function messageParentID(message) {
  return text(message?.info?.parentID ?? message?.parentID);
}

function messageSessionID(message) {
  return text(message?.info?.sessionID ?? message?.sessionID);
}

function isCompactionMessage(message) {
  const parts = Array.isArray(message?.parts) ? message.parts : [];
  return parts.some((part) => {
    const type = part?.type ?? part?.data?.type;
    return text(type).toLowerCase() === "compaction";
  });
}

function isSummary(message) {
  const summary = message?.info?.summary ?? message?.summary;
  return summary === true || text(summary).toLowerCase() === "true";
}

export const VNTRLCompactionPlugin = async () => {
  // Per OpenCode process: the request being served per session, and the sessions whose
  // compaction messages are hidden from the model.
  const pending = new Map();
  const pruned = new Set();

  return {
    "experimental.session.compacting": async (input, output) => {
      const sessionID = text(input?.sessionID);
      if (!sessionID) throw new Error("Ventrel compaction cannot identify session");
      const request = JSON.parse(await readFile(requestPath(sessionID), "utf8"));
      if (typeof request?.prompt !== "string" || request.prompt.trim() === "") {
        throw new Error("Ventrel compaction request is missing prompt");
      }
      pending.set(sessionID, { request, cleared: false });
      output.prompt = request.prompt;
    },

    "experimental.compaction.autocontinue": async (_input, output) => {
      output.enabled = false;
    },

    "experimental.chat.messages.transform": async (_input, output) => {
      const messages = Array.isArray(output?.messages) ? output.messages : [];
      const sessions = [...new Set(messages.map(messageSessionID).filter((id) => id))];
      const withRequest = sessions.filter((id) => pending.has(id));
      if (withRequest.length === 0) {
        if (sessions.length !== 1 || !pruned.has(sessions[0])) return;
        const compactionIDs = new Set(
          messages.filter(isCompactionMessage).map(messageID).filter((id) => id),
        );
        const kept = messages.filter(
          (m) =>
            !isCompactionMessage(m) && !(isSummary(m) && compactionIDs.has(messageParentID(m))),
        );
        messages.splice(0, messages.length, ...kept);
        return;
      }
      if (sessions.length === 1 && withRequest.length === 1) {
        pending.get(sessions[0]).cleared = true;
        messages.splice(0, messages.length);
        return;
      }
      throw new Error(
        "Ventrel compaction transform saw ambiguous session ids: " + sessions.join(","),
      );
    },

    "chat.params": async (input, output) => {
      const sessionID = text(input?.sessionID);
      const entry = pending.get(sessionID);
      if (!entry) return;
      const limit = entry.request?.maxOutputTokens;
      if (typeof limit === "number" && limit > 0) output.maxOutputTokens = Math.floor(limit);
      if (entry.cleared) {
        pending.delete(sessionID);
        pruned.add(sessionID);
      }
    },
  };
};

export default VNTRLCompactionPlugin;
