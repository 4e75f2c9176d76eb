// The calls in progress, beside every view: each call with its state and its actions in fixed
// places (a button never moves when the call changes state: it is disabled when it does not
// apply), the in-call keypad, the transfer box (with a note for the colleague), the switchboard's
// own actions on a call it carries (a third party added through the switchboard, parking, the
// assistant), the note a transferred call brings, and the video calls (visio.js). Digits, "*" and
// "#" typed outside a field go to the call in progress as DTMF; Escape closes the keypad.

import { ecouter } from "./pont.js";
import { el, icone, vider } from "./dom.js";
import { clavier } from "./telephone.js";
import { panneauVisio } from "./visio.js";
import { appelsOuverts, aviser, commande, duree, etat, libelleAppel, phaseAppel, surEtat } from "./etat.js";

export function panneauAppels() {
  // What the user is doing with the calls, kept across redraws.
  const choix = { clavierPour: null, transfertPour: null, conferencePour: null, touches: new Map(), fils: new Map() };
  const liste = el("div", { class: "liste-appels" });
  const visios = panneauVisio();
  const compacte = el("button", { type: "button", class: "icone-seule", title: "Fenêtre compacte",
    "aria-label": "Fenêtre compacte", disabled: true,
    onclick: () => commande("mini_fenetre", { active: true }) }, icone("compacte"));
  const panneau = el("aside", { class: "appels", "aria-label": "Appels en cours" },
    el("div", { class: "entete" }, el("h2", {}, "Appels"), compacte), liste, visios);

  function bouton(texte, action, { classe, actif = true, presse } = {}) {
    return el("button", { type: "button", class: classe, disabled: !actif, onclick: action,
      "aria-pressed": presse === undefined ? null : String(presse) }, texte);
  }

  function envoyerTouches(a, t) {
    choix.touches.set(a.id, (choix.touches.get(a.id) ?? "") + t);
    commande("dtmf", { id: a.id, touches: t });
    const affichage = liste.querySelector(`[data-id="${a.id}"] .touches`);
    if (affichage) affichage.textContent = choix.touches.get(a.id);
  }

  function carte(a) {
    const entrant = a.phase === "sonne" && a.sens === "entrant";
    const etabli = a.phase === "en_cours";
    const tenu = a.phase === "attente";
    const actions = entrant
      ? [
          bouton("Muet", null, { actif: false }), bouton("Attente", null, { actif: false }),
          bouton("Clavier", null, { actif: false }),
          bouton("Décrocher", () => commande("decrocher", { id: a.id }), { classe: "principal large" }),
          bouton("Refuser", () => commande("raccrocher", { id: a.id }), { classe: "danger" }),
        ]
      : [
          bouton("Muet", () => commande("muet", { id: a.id, actif: !a.muet }),
            { actif: etabli || tenu, presse: Boolean(a.muet), classe: a.muet ? "actif" : undefined }),
          tenu
            ? bouton("Reprendre", () => commande("attente", { id: a.id, active: false }), { classe: "principal" })
            : bouton("Attente", () => commande("attente", { id: a.id, active: true }), { actif: etabli }),
          bouton("Clavier", () => basculer("clavierPour", a.id),
            { actif: etabli, presse: choix.clavierPour === a.id }),
          bouton("Transférer", () => basculer("transfertPour", a.id),
            { actif: etabli || tenu, presse: choix.transfertPour === a.id, classe: "large" }),
          bouton("Raccrocher", () => commande("raccrocher", { id: a.id }), { classe: "danger" }),
        ];
    const nom = libelleAppel(a);
    const detail = [a.nom && a.numero ? a.numero : null, a.transfertVers ? `Transfert vers ${a.transfertVers}` : null]
      .filter(Boolean).join(" · ");
    const sonneEnFace = a.phase === "numerotation" && a.sonnerieDistante;
    const c = el("article", { class: `carte appel phase-${a.phase} ${sonneEnFace ? "sonnerie-distante" : ""}`,
      "data-id": a.id },
      el("div", { class: "entete" },
        el("strong", { class: "qui", title: nom }, nom),
        el("span", { class: "duree", "data-depuis": a.decrocheLe ?? "" }, duree(a.decrocheLe))),
      el("div", { class: "sous-titre" },
        el("span", { class: "phase" }, phaseAppel(a)),
        el("span", { class: "detail discret" }, detail)),
      el("div", { class: "actions-appel" }, actions));
    if (a.client) c.append(ficheAppelant(a));
    if (a.noteTransfert)
      c.append(el("p", { class: "note-transfert" },
        el("strong", {}, a.noteTransfert.de ? `Note de ${a.noteTransfert.de} : ` : "Note : "), a.noteTransfert.texte));
    if (a.viaStandard && !entrant)
      c.append(el("div", { class: "actions-standard", "aria-label": "Actions du standard" },
        bouton("Conférence", () => basculer("conferencePour", a.id),
          { actif: etabli || tenu, presse: choix.conferencePour === a.id }),
        bouton("Retirer l’invité", () => commande("conference_annuler"), { actif: etabli || tenu }),
        bouton("Parquer", () => commande("parquer", { id: a.id }), { actif: etabli || tenu }),
        bouton("À Nox", () => commande("transferer_a_nox", { id: a.id }), { actif: etabli || tenu })));
    if (choix.conferencePour === a.id) {
      const invite = el("input", { type: "text", placeholder: "Poste ou numéro", "aria-label": "Ajouter à l’appel" });
      const f = el("form", { class: "conference" }, invite, el("button", { type: "submit", class: "principal" }, "Ajouter"));
      f.addEventListener("submit", async (e) => {
        e.preventDefault();
        if (!invite.value.trim()) return;
        const reponse = await commande("conference_ajouter", { id: a.id, cible: invite.value.trim() });
        if (reponse === undefined) return;
        if (reponse.statut >= 200 && reponse.statut < 300) basculer("conferencePour", null);
        else aviser(reponse.corps?.erreur ?? `Le standard refuse l’ajout (${reponse.statut}).`, "erreur");
      });
      f.addEventListener("keydown", (e) => {
        if (e.key === "Escape") basculer("conferencePour", null);
      });
      c.append(f);
      queueMicrotask(() => invite.focus());
    }
    if (choix.clavierPour === a.id) {
      c.append(el("div", { class: "clavier-appel" },
        el("output", { class: "touches", "aria-label": "Touches envoyées" }, choix.touches.get(a.id) ?? ""),
        clavier((t) => envoyerTouches(a, t))));
    }
    if (choix.transfertPour === a.id) {
      const cible = el("input", { type: "text", placeholder: "Poste, numéro ou adresse", "aria-label": "Transférer à" });
      const note = el("textarea", { rows: "2", maxlength: "280", placeholder: "Note pour le collègue (facultative)",
        "aria-label": "Note de transfert" });
      const f = el("form", { class: "transfert" }, cible, note,
        el("button", { type: "submit", class: "principal" }, "Transférer"));
      f.addEventListener("submit", async (e) => {
        e.preventDefault();
        if (!cible.value.trim()) return;
        if ((await commande("transfert_aveugle",
          { id: a.id, cible: cible.value.trim(), note: note.value.trim() || null })) !== undefined)
          basculer("transfertPour", null);
      });
      f.addEventListener("keydown", (e) => {
        if (e.key === "Escape") basculer("transfertPour", null);
      });
      c.append(f);
      queueMicrotask(() => cible.focus());
    }
    return c;
  }

  // The caller the office service identified: who, the card, the last exchanges and a thread.
  function ficheAppelant(a) {
    const cl = a.client;
    const contrat = cl.dernierContrat;
    const resume = [cl.agence, contrat ? [contrat.type?.libelle, contrat.compagnie].filter(Boolean).join(" · ") : null,
      cl.derniereActivite].filter(Boolean).join(" — ");
    const bloc = el("section", { class: "client-appelant", "aria-label": "Client Velmorand" },
      el("div", { class: "entete" }, el("span", { class: "discret" }, resume || "Client Velmorand"),
        bouton("Fiche", () => commande("ouvrir_fiche_appelant", { id: a.id }), { actif: Boolean(cl.url) })));
    const fil = choix.fils.get(a.id);
    for (const h of cl.historique ?? []) {
      const ligne = el("div", { class: "echange" },
        el("span", { class: "libelle", title: h.extrait ?? "" }, [h.date, h.libelle].filter(Boolean).join(" · ")),
        h.id ? bouton("Fil", () => lireFil(a.id, h.id), { presse: fil?.entree === h.id }) : null,
        h.url ? bouton("Ouvrir", () => commande("ouvrir_echange_appelant", { id: a.id, entree: h.id ?? "" })) : null);
      bloc.append(ligne);
      if (fil?.entree === h.id)
        bloc.append(el("ol", { class: "fil" }, fil.messages.length === 0 ? el("li", { class: "discret" }, "Aucun message.")
          : fil.messages.map((m) => el("li", { class: m.sens === "ENVOYE" ? "envoye" : "recu" },
            el("span", { class: "discret" }, [m.auteur, m.date].filter(Boolean).join(" · ")), el("p", {}, m.texte)))));
    }
    return bloc;
  }

  async function lireFil(id, entree) {
    if (choix.fils.get(id)?.entree === entree) choix.fils.delete(id);
    else {
      const reponse = await commande("fil_conversation", { id, entree });
      if (reponse === null) aviser("Ce fil n’est pas disponible.");
      if (!reponse) return;
      choix.fils.set(id, { entree, messages: reponse.messages });
    }
    dessiner(etat());
  }

  function basculer(quoi, id) {
    choix[quoi] = id === null || choix[quoi] === id ? null : id;
    dessiner(etat());
  }

  function dessiner(e) {
    const ouverts = appelsOuverts(e);
    if (!ouverts.some((a) => a.id === choix.clavierPour)) choix.clavierPour = null;
    if (!ouverts.some((a) => a.id === choix.transfertPour)) choix.transfertPour = null;
    if (!ouverts.some((a) => a.id === choix.conferencePour)) choix.conferencePour = null;
    for (const id of choix.touches.keys()) if (!ouverts.some((a) => a.id === id)) choix.touches.delete(id);
    for (const id of choix.fils.keys()) if (!ouverts.some((a) => a.id === id)) choix.fils.delete(id);
    vider(liste);
    compacte.disabled = ouverts.length === 0;
    panneau.classList.toggle("occupe", ouverts.length > 0);
    if (ouverts.length === 0) liste.append(el("p", { class: "vide" }, "Aucun appel en cours."));
    else liste.append(...ouverts.map(carte));
  }

  // Keys typed outside a field: DTMF to the call in progress, else the dial box.
  document.addEventListener("keydown", (e) => {
    if (e.defaultPrevented || e.ctrlKey || e.altKey || e.metaKey) return;
    if (document.querySelector("dialog[open]")) return;
    const cible = e.target;
    const champ = cible instanceof HTMLElement && cible.closest("input, textarea, select, [contenteditable]");
    if (e.key === "Escape") {
      if (choix.clavierPour || choix.transfertPour) {
        choix.clavierPour = null;
        choix.transfertPour = null;
        dessiner(etat());
      }
      return;
    }
    if (champ || !/^[0-9*#]$/.test(e.key)) return;
    e.preventDefault();
    const enCours = appelsOuverts(etat()).find((a) => a.phase === "en_cours");
    if (enCours) envoyerTouches(enCours, e.key);
    else document.dispatchEvent(new CustomEvent("composer-touche", { detail: e.key }));
  });

  surEtat(dessiner);
  setInterval(() => {
    for (const d of panneau.querySelectorAll(".duree[data-depuis]"))
      if (d.dataset.depuis) d.textContent = duree(d.dataset.depuis);
  }, 1000);
  ecouter("transferer", () => {
    const a = appelsOuverts(etat()).find((x) => x.phase === "en_cours" || x.phase === "attente");
    // Opens the panel; pressed again, it stays open.
    if (a && choix.transfertPour !== a.id) basculer("transfertPour", a.id);
  });
  return panneau;
}
