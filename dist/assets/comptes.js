// The two SIP accounts: the personal account and the switchboard account, each entered, saved
// and forgotten. A stored password is never shown: the field holds the mask, which the program
// reads as "keep the stored one".

import { el } from "./dom.js";
import { aviser, commande, surEtat } from "./etat.js";

export const MASQUE = "\u2022".repeat(8);

function champ(prefixe, nom, libelle, attributs = {}) {
  const entree = el("input", { name: nom, id: `${prefixe}-${nom}`, autocomplete: "off", ...attributs });
  return [entree, el("label", { for: entree.id }, libelle, entree)];
}

// A form whose fields follow the snapshot until the user edits them, then again once saved.
function formulaire(classe, titre, champs, enregistrer, oublier) {
  const entrees = Object.fromEntries(champs.map(([e]) => [e.name, e]));
  const boutonOublier = el("button", { type: "button", class: "danger" }, "Oublier");
  const f = el("form", { class: `carte compte ${classe}`, "aria-label": titre },
    el("h2", {}, titre), champs.map(([, l]) => l),
    el("p", { class: "statut discret", role: "status" }),
    el("div", { class: "actions" }, el("button", { type: "submit", class: "principal" }, "Enregistrer"), boutonOublier));
  let modifie = false;
  f.addEventListener("input", () => { modifie = true; });
  f.addEventListener("submit", async (e) => {
    e.preventDefault();
    if ((await commande(enregistrer, { compte: valeurs() })) !== undefined) {
      modifie = false;
      aviser("Compte enregistré.");
    }
  });
  boutonOublier.addEventListener("click", async () => {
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
    remplir(valeursEtat) {
      if (modifie) return;
      for (const [n, v] of Object.entries(valeursEtat)) if (n in entrees) entrees[n].value = v ?? "";
    },
  };
}

const ETATS = {
  non_configure: "Non configuré",
  demarrage: "Démarrage…",
  inscription: "Inscription…",
  inscrit: "Inscrit",
  echec: "Échec",
  moteur_absent: "Moteur SIP absent",
};

export function vueComptes(conteneur) {
  const transport = el("select", { name: "transport", id: "sip-transport" },
    [["", "Automatique"], ["udp", "UDP"], ["tcp", "TCP"], ["tls", "TLS"]].map(([v, t]) => el("option", { value: v }, t)));
  const sip = formulaire("compte-sip", "Compte SIP personnel", [
    champ("sip", "utilisateur", "Utilisateur"),
    champ("sip", "motDePasse", "Mot de passe", { type: "password" }),
    champ("sip", "domaine", "Domaine"),
    champ("sip", "proxy", "Proxy sortant"),
    champ("sip", "identifiantAuth", "Identifiant d'authentification"),
    champ("sip", "nomAffiche", "Nom affiché"),
    [transport, el("label", { for: transport.id }, "Transport", transport)],
  ], "enregistrer_compte_sip", "oublier_compte_sip");
  const standard = formulaire("compte-standard", "Compte du standard", [
    champ("standard", "serveur", "Serveur (adresse:port)"),
    champ("standard", "utilisateur", "Identifiant"),
    champ("standard", "motDePasse", "Mot de passe", { type: "password" }),
  ], "enregistrer_compte_standard", "oublier_compte_standard");
  conteneur.append(el("section", { class: "comptes", "aria-label": "Comptes" }, sip.noeud, standard.noeud));

  surEtat((e) => {
    if (!e) return;
    const ins = e.inscription ?? {};
    sip.statut.textContent = [ETATS[ins.etat] ?? "", ins.detail ?? ""].filter(Boolean).join(" : ");
    sip.oublier.disabled = !e.compteSip?.configure;
    const [utilisateur, domaine] = splitIdentite(e.compteSip?.identite);
    if (e.compteSip?.configure) sip.remplir({ utilisateur, domaine: e.compteSip.serveur ?? domaine, motDePasse: MASQUE });
    const st = e.standard ?? {};
    standard.statut.textContent = [ETATS[st.etat] ?? "", st.detail ?? ""].filter(Boolean).join(" : ");
    standard.oublier.disabled = !st.configure;
    if (st.configure) {
      const [u, serveur] = splitIdentite(st.identite);
      standard.remplir({ serveur, utilisateur: u, motDePasse: MASQUE });
    }
  });
}

// "user@host" as its two parts (the user may not hold "@", the host may).
function splitIdentite(identite) {
  if (!identite) return ["", ""];
  const i = identite.indexOf("@");
  return i < 0 ? [identite, ""] : [identite.slice(0, i), identite.slice(i + 1)];
}
