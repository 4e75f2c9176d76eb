// The office service's view: the client search (each client's number to call), the advisers and
// agencies the office lists (also transfer destinations), and the identification key with its
// test. The key itself never comes back to the page: the state only says whether one is stored.

import { invoquer } from "./pont.js";
import { el, placerEnfants, vider } from "./dom.js";
import { aviser, commande, surEtat } from "./etat.js";
import { entree, formulaire } from "./reglages.js";

export function vueCabinet(section) {
  const q = el("input", { id: "recherche-client", type: "search", autocomplete: "off", spellcheck: "false",
    placeholder: "Nom du client", "aria-label": "Rechercher un client" });
  const resultats = el("ul", { class: "resultats-clients" });
  const etatRecherche = el("p", { class: "statut discret", role: "status" });
  const recherche = el("form", { class: "carte recherche-client", "aria-label": "Clients" },
    el("h2", {}, "Clients"),
    el("div", { class: "champs" }, q, el("button", { type: "submit", class: "principal" }, "Rechercher")),
    etatRecherche, resultats);

  const membres = el("ul", { class: "membres-cabinet" });
  const etatMembres = el("p", { class: "statut discret", role: "status" });
  const actualiser = el("button", { type: "button" }, "Actualiser");
  const equipe = el("section", { class: "carte equipe", "aria-label": "Conseillers et agences" },
    el("h2", {}, "Conseillers et agences"), etatMembres, membres, el("div", { class: "actions" }, actualiser));

  const cle = el("input", { id: "cle-identification", type: "password", autocomplete: "off", spellcheck: "false",
    placeholder: "Clé d’API Velmorand" });
  const etatCle = el("p", { class: "statut", role: "status", id: "etat-cle" });
  const numero = el("input", { id: "numero-essai", type: "tel", autocomplete: "off", placeholder: "Numéro à essayer" });
  const essai = el("p", { class: "statut", role: "status", id: "resultat-essai" });
  const oublier = el("button", { type: "button", class: "danger" }, "Oublier la clé");
  const formCle = el("form", { class: "carte cle-identification", "aria-label": "Identification des appelants" },
    el("h2", {}, "Identification des appelants"),
    el("p", { class: "discret" },
      "Collez la clé d’API créée dans Velmorand (Intégrations › Clés d’API) avec la portée « telephonie:identifier »."),
    etatCle,
    el("div", { class: "champs" }, el("label", { for: cle.id }, el("span", {}, "Clé d’API"), cle)),
    el("div", { class: "actions" }, el("button", { type: "submit", class: "principal" }, "Enregistrer"), oublier),
    el("div", { class: "champs" }, el("label", { for: numero.id }, el("span", {}, "Essayer un numéro"), numero)),
    el("div", { class: "actions" }, el("button", { type: "button", class: "essayer",
      onclick: () => essayer() }, "Essayer")),
    essai);

  // Where the service answers and how national numbers are completed, beside the key they go with.
  const [adresse, lAdresse] = entree("adresse-identification", "Adresse de Velmorand",
    { type: "url", spellcheck: "false", placeholder: "https://…" });
  const [indicatif, lIndicatif] = entree("indicatif-pays", "Indicatif du pays", { spellcheck: "false", placeholder: "+262" });
  const service = formulaire("reglages-identification", "Service d’identification", [[adresse, lAdresse], [indicatif, lIndicatif]],
    () => commande("modifier_reglages", { reglages: { adresseIdentification: adresse.value.trim(), indicatif: indicatif.value.trim() } }));

  recherche.addEventListener("submit", async (e) => {
    e.preventDefault();
    etatRecherche.classList.remove("echec");
    vider(resultats);
    // The search goes through caller identification: without it the service is never asked, and
    // an empty list would read as "no such client".
    const sansAcces = !avecCle ? "Aucune clé d’API n’est enregistrée : ajoutez-la sous « Identification des appelants » pour rechercher un client."
      : identificationCoupee ? "L’identification des appelants est désactivée dans les réglages : la recherche de clients passe par elle." : "";
    if (sansAcces) {
      etatRecherche.textContent = sansAcces;
      etatRecherche.classList.add("echec");
      return;
    }
    etatRecherche.textContent = "Recherche…";
    // A search that failed says why where its results go: "no client" would be a false answer.
    let liste;
    try {
      liste = await invoquer("rechercher_clients", { q: q.value });
    } catch (erreur) {
      etatRecherche.textContent = String(erreur);
      etatRecherche.classList.add("echec");
      return;
    }
    etatRecherche.textContent = liste.length ? "" : "Aucun client trouvé.";
    for (const c of liste)
      resultats.append(el("li", { class: "client" },
        el("span", { class: "nom" }, c.nom),
        el("span", { class: "discret" }, [c.numero, c.agence].filter(Boolean).join(" · ")),
        el("button", { type: "button", onclick: () => commande("appeler", { numero: c.numero }) }, "Appeler")));
  });

  formCle.addEventListener("submit", async (e) => {
    e.preventDefault();
    if (!cle.value.trim()) return;
    if ((await commande("enregistrer_cle_identification", { cle: cle.value })) === undefined) return;
    cle.value = "";
    aviser("Clé d’API enregistrée.");
  });
  oublier.addEventListener("click", async () => {
    if ((await commande("enregistrer_cle_identification", { cle: "" })) !== undefined) aviser("Clé d’API oubliée.");
  });
  async function essayer() {
    essai.textContent = "Essai…";
    try {
      const client = await invoquer("tester_identification", { numero: numero.value });
      const nom = [client?.prenom, client?.nom].filter(Boolean).join(" ");
      essai.textContent = client ? `Client trouvé : ${nom || "sans nom"}${client.agence ? ` (${client.agence})` : ""}.`
        : "Aucun client pour ce numéro.";
    } catch (erreur) {
      essai.textContent = String(erreur);
    }
  }
  actualiser.addEventListener("click", async () => {
    actualiser.disabled = true;
    await commande("rafraichir_annuaire");
    actualiser.disabled = false;
  });

  let avecCle = false;
  let lignesMembres = new Map();
  let identificationCoupee = false;
  surEtat((e) => {
    identificationCoupee = e?.reglages?.identificationAppelant === false;
    if (e?.reglages && !service.modifie()) {
      adresse.value = e.reglages.adresseIdentification ?? "";
      indicatif.value = e.reglages.indicatif ?? "";
    }
    avecCle = Boolean(e?.velmorand?.cleIdentification);
    etatCle.textContent = avecCle ? "Une clé d’API est enregistrée." : "Aucune clé d’API n’est enregistrée.";
    oublier.disabled = !avecCle;
    // Each member's line is made once and kept while the member is listed as it is: the state
    // comes every second during a call, and a line made anew under the pointer loses the click
    // on "Appeler".
    const liste = (e?.annuaire?.destinataires ?? []).filter((d) => d.genre === "conseiller" || d.genre === "agence");
    etatMembres.textContent = liste.length ? "" : "Aucun conseiller ni agence pour l’instant.";
    const voulues = new Map();
    for (const d of liste) {
      const cle = JSON.stringify([d.genre, d.nom, d.agence, d.numero]);
      voulues.set(cle, lignesMembres.get(cle) ?? el("li", { class: `membre ${d.genre}` },
        el("span", { class: "nom" }, d.nom),
        el("span", { class: "discret" }, [d.genre === "agence" ? "Agence" : "Conseiller", d.agence, d.numero]
          .filter(Boolean).join(" · ")),
        el("button", { type: "button", onclick: () => commande("appeler", { numero: d.numero }) }, "Appeler")));
    }
    lignesMembres = voulues;
    placerEnfants(membres, 0, [...voulues.values()]);
  });
  section.append(recherche, equipe, formCle, service.noeud);
}
