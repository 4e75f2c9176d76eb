// The two SIP accounts: the personal account and the switchboard account, each entered, saved
// and forgotten (after a question). The personal account's form shows every stored field; a
// stored password is never shown: the field holds the mask, which the program reads as "keep
// the stored one", so saving untouched fields changes nothing.

import { el } from "./dom.js";
import { confirmer } from "./dialogue.js";
import { aviser, commande, surEtat } from "./etat.js";

export const MASQUE = "\u2022".repeat(8);

function champ(prefixe, nom, libelle, attributs = {}) {
  const entree = el("input", { name: nom, id: `${prefixe}-${nom}`, autocomplete: "off", spellcheck: "false", ...attributs });
  return [entree, el("label", { for: entree.id }, el("span", {}, libelle), entree)];
}

const ETATS = {
  non_configure: "Non configuré",
  demarrage: "Démarrage…",
  inscription: "Inscription…",
  inscrit: "Inscrit",
  echec: "Échec",
  moteur_absent: "Moteur SIP absent",
};

// A form whose fields follow what is stored until the user edits them, then again once saved.
function formulaire(classe, titre, explication, champs, enregistrer, oublier, question) {
  const entrees = Object.fromEntries(champs.map(([e]) => [e.name, e]));
  const boutonOublier = el("button", { type: "button", class: "danger" }, "Oublier");
  const f = el("form", { class: `carte compte ${classe}`, "aria-label": titre },
    el("h2", {}, titre), el("p", { class: "discret" }, explication),
    el("div", { class: "champs" }, champs.map(([, l]) => l)),
    // The registration's state beside the buttons, after them: a long refusal that comes once the
    // account is saved grows the line downwards and never moves the buttons out of reach.
    el("div", { class: "actions" }, el("button", { type: "submit", class: "principal" }, "Enregistrer"), boutonOublier,
      el("p", { class: "statut", role: "status" })));
  let modifie = false;
  f.addEventListener("input", () => { modifie = true; });
  f.addEventListener("change", () => { modifie = true; });
  f.addEventListener("submit", async (e) => {
    e.preventDefault();
    if ((await commande(enregistrer, { compte: valeurs() })) !== undefined) {
      modifie = false;
      aviser("Compte enregistré.");
      f.dispatchEvent(new CustomEvent("enregistre"));
    }
  });
  boutonOublier.addEventListener("click", async () => {
    if (!(await confirmer({ ...question, action: "Oublier", danger: true }))) return;
    if ((await commande(oublier)) !== undefined) {
      modifie = false;
      for (const entree of Object.values(entrees)) entree.value = "";
      aviser("Compte oublié.");
    }
  });
  function valeurs() {
    return Object.fromEntries(Object.entries(entrees).map(([n, e]) => [n, e.value]));
  }
  return {
    noeud: f,
    statut: f.querySelector(".statut"),
    oublier: boutonOublier,
    remplir(valeursStockees) {
      if (modifie) return;
      for (const [n, v] of Object.entries(valeursStockees)) if (n in entrees) entrees[n].value = v ?? "";
    },
  };
}

function statut(bloc) {
  return [ETATS[bloc?.etat] ?? "", bloc?.detail ?? ""].filter(Boolean).join(" : ");
}

export function formulaireCompteSip(conteneur) {
  const transport = el("select", { name: "transport", id: "sip-transport" },
    [["", "Automatique"], ["udp", "UDP"], ["tcp", "TCP"], ["tls", "TLS"]].map(([v, t]) => el("option", { value: v }, t)));
  const sip = formulaire("compte-sip", "Compte SIP personnel",
    "Le compte de votre opérateur SIP : les appels vers les numéros passent par lui.", [
      champ("sip", "utilisateur", "Utilisateur"),
      champ("sip", "motDePasse", "Mot de passe", { type: "password" }),
      champ("sip", "domaine", "Domaine"),
      champ("sip", "proxy", "Proxy sortant", { placeholder: "facultatif" }),
      champ("sip", "identifiantAuth", "Identifiant d'authentification", { placeholder: "facultatif" }),
      champ("sip", "nomAffiche", "Nom affiché", { placeholder: "facultatif" }),
      [transport, el("label", { for: transport.id }, el("span", {}, "Transport"), transport)],
    ], "enregistrer_compte_sip", "oublier_compte_sip", {
      titre: "Oublier le compte SIP personnel ?",
      texte: "Le compte et son mot de passe sont effacés de ce poste ; le téléphone se désinscrit.",
    });
  conteneur.append(sip.noeud);

  // Every stored field but the password, which comes back as the mask.
  let lu = null;
  async function relire() {
    const compte = await commande("lire_compte_sip");
    if (compte && typeof compte === "object") sip.remplir(compte);
  }
  sip.noeud.addEventListener("enregistre", relire);
  surEtat((e) => {
    if (!e) return;
    sip.statut.textContent = statut(e.inscription);
    sip.oublier.disabled = !e.compteSip?.configure;
    const cle = e.compteSip?.configure ? e.compteSip.identite ?? "" : null;
    if (cle !== lu) {
      lu = cle;
      if (cle !== null) relire();
    }
  });
}

export function formulaireStandard(conteneur) {
  const standard = formulaire("compte-standard", "Compte du standard",
    "Le poste du standard du cabinet, sans appairage : serveur, identifiant et mot de passe du poste.", [
      champ("standard", "serveur", "Serveur (adresse:port)"),
      champ("standard", "utilisateur", "Identifiant"),
      champ("standard", "motDePasse", "Mot de passe", { type: "password" }),
    ], "enregistrer_compte_standard", "oublier_compte_standard", {
      titre: "Oublier le compte du standard ?",
      texte: "Le poste ne reçoit plus les appels du standard sur ce compte.",
    });
  conteneur.append(standard.noeud);
  surEtat((e) => {
    if (!e) return;
    const st = e.standard ?? {};
    standard.statut.textContent = statut(st);
    standard.oublier.disabled = !st.configure;
    if (st.configure) {
      const [u, serveur] = separerIdentite(st.identite);
      standard.remplir({ serveur, utilisateur: u, motDePasse: MASQUE });
    }
  });
}

// "user@host" as its two parts (the user may not hold "@", the host may).
function separerIdentite(identite) {
  if (!identite) return ["", ""];
  const i = identite.indexOf("@");
  return i < 0 ? [identite, ""] : [identite.slice(0, i), identite.slice(i + 1)];
}
