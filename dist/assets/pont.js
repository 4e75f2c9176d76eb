// The page's side of the bridge to the program: commands answer as promises, events arrive
// through one global function the program calls.

const ecouteurs = new Map();

window.__quorlinEvenement = (nom, charge) => {
  for (const rappel of ecouteurs.get(nom) ?? []) {
    try {
      rappel(charge);
    } catch (e) {
      // One listener's fault reaches the page's error report and spares the others.
      reportError(e);
    }
  }
};

function gestionnaire() {
  return window.webkit?.messageHandlers?.quorlin;
}

export function dansLeProgramme() {
  return gestionnaire() !== undefined;
}

// Calls a command (or a desktop operation "plugin:…|…") with its arguments: an object, or bytes.
// Resolves with its result; rejects with its error, a text.
export async function invoquer(commande, args = {}) {
  const canal = gestionnaire();
  if (canal === undefined) throw "Le programme ne répond pas.";
  const message = { commande };
  if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
    const octets = new Uint8Array(args instanceof ArrayBuffer ? args : args.buffer);
    let binaire = "";
    for (const o of octets) binaire += String.fromCharCode(o);
    message.octets = btoa(binaire);
  } else {
    message.args = args;
  }
  const reponse = await canal.postMessage(JSON.stringify(message));
  const enveloppe = typeof reponse === "string" ? JSON.parse(reponse) : {};
  if ("erreur" in enveloppe) throw enveloppe.erreur;
  if (!("ok" in enveloppe)) throw "tâche interrompue";
  return enveloppe.ok;
}

// Subscribes to an event; answers the function that ends the subscription.
export function ecouter(nom, rappel) {
  if (!ecouteurs.has(nom)) ecouteurs.set(nom, new Set());
  ecouteurs.get(nom).add(rappel);
  return () => ecouteurs.get(nom)?.delete(rappel);
}
