// The page's side of the bridge to the program: commands answer as promises, events reach the
// listeners of their name.

import { enFrancais } from "./francais.js";

const ecouteurs = new Map();

function distribuer(nom, charge) {
  for (const rappel of ecouteurs.get(nom) ?? []) {
    try {
      rappel(charge);
    } catch (e) {
      // One listener's fault reaches the page's error report and spares the others.
      reportError(e);
    }
  }
}

// The program serves the page from its own scheme and answers on the same origin: a call is one
// request, and events come in batches, each request held until some wait.
const APPEL = "/_pont/appel";
const EVENEMENTS = "/_pont/evenements";

export function dansLeProgramme() {
  return location.protocol === "quorlin-page:";
}

// Calls a command (or a desktop operation "plugin:…|…") with its arguments: an object, or bytes.
// Resolves with its result; rejects with its error, a text, in French (francais.js).
export async function invoquer(commande, args = {}) {
  if (!dansLeProgramme()) throw "Le programme ne répond pas.";
  const message = { commande };
  if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
    const octets = new Uint8Array(args instanceof ArrayBuffer ? args : args.buffer);
    let binaire = "";
    for (const o of octets) binaire += String.fromCharCode(o);
    message.octets = btoa(binaire);
  } else {
    message.args = args;
  }
  let reponse;
  try {
    reponse = await fetch(APPEL, { method: "POST", body: JSON.stringify(message) });
  } catch {
    throw "Le programme ne répond pas.";
  }
  const enveloppe = reponse.ok ? await reponse.json() : {};
  if ("erreur" in enveloppe) throw enFrancais(enveloppe.erreur);
  if (!("ok" in enveloppe)) throw "tâche interrompue";
  return enveloppe.ok;
}

async function recevoir() {
  for (;;) {
    let lot = null;
    try {
      const reponse = await fetch(EVENEMENTS, { method: "POST" });
      if (reponse.ok) lot = await reponse.json();
    } catch {
      lot = null;
    }
    // Refused or cut: the program may be going; try again without spinning.
    if (!Array.isArray(lot)) {
      await new Promise((suite) => setTimeout(suite, 1000));
      continue;
    }
    for (const [nom, charge] of lot) distribuer(nom, charge);
  }
}

if (dansLeProgramme()) recevoir();

// Subscribes to an event; answers the function that ends the subscription.
export function ecouter(nom, rappel) {
  if (!ecouteurs.has(nom)) ecouteurs.set(nom, new Set());
  ecouteurs.get(nom).add(rappel);
  return () => ecouteurs.get(nom)?.delete(rappel);
}
