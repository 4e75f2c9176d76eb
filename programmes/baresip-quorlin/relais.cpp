#include "relais.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace quorlin::relais {
namespace {

using moteur::protocole::CommandeControle;
using moteur::protocole::ReponseControle;
using nlohmann::json;

std::string premier_mot(std::string_view texte) {
    const auto debut = texte.find_first_not_of(' ');
    if (debut == std::string_view::npos) return {};
    const auto fin = texte.find(' ', debut);
    return std::string(texte.substr(debut, fin == std::string_view::npos ? std::string_view::npos : fin - debut));
}

bool chiffres(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string texte_json(const json& objet, const char* cle) {
    const auto it = objet.find(cle);
    return it != objet.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The value after `cle` on the line of a "callstat" text that holds it, up to the line's end or
// the next space.
std::string valeur_apres(std::string_view texte, std::string_view cle) {
    const auto debut = texte.find(cle);
    if (debut == std::string_view::npos) return {};
    auto reste = texte.substr(debut + cle.size());
    while (!reste.empty() && reste.front() == ' ') reste.remove_prefix(1);
    return std::string(reste.substr(0, reste.find_first_of(" \n")));
}

std::string entre_chevrons(std::string texte) {
    if (texte.size() >= 2 && texte.front() == '<' && texte.back() == '>') return texte.substr(1, texte.size() - 2);
    return texte;
}

}  // namespace

std::string texte_appel_introuvable(std::string_view id) { return fmt::format("call not found (id={})\n", id); }

std::string texte_attente_refusee(bool tenir, int code, std::string_view raison) {
    return fmt::format("le correspondant a refusé {} ({} {})", tenir ? "la mise en attente" : "la reprise de l'appel",
                       code, raison);
}

std::string texte_attente_sans_reponse(bool tenir) {
    return fmt::format("l'appel a pris fin sans réponse du correspondant à {}",
                       tenir ? "la mise en attente" : "la reprise de l'appel");
}

std::string aor_de_ligne(std::string_view ligne) {
    const auto ouvre = ligne.find('<');
    std::string_view adresse = ligne;
    if (ouvre != std::string_view::npos) {
        const auto ferme = ligne.find('>', ouvre);
        adresse = ligne.substr(ouvre + 1, ferme == std::string_view::npos ? std::string_view::npos : ferme - ouvre - 1);
    }
    return std::string(adresse.substr(0, adresse.find(';')));
}

std::string regler_parametre_compte(std::string_view ligne, std::string_view nom,
                                    const std::optional<std::string>& valeur) {
    // The parameters start after the address: after ">" when the address is bracketed.
    const auto ferme = ligne.find('>');
    const std::size_t debut_parametres = ferme == std::string_view::npos ? ligne.find(';') : ferme + 1;
    if (debut_parametres == std::string_view::npos || debut_parametres > ligne.size()) {
        return valeur ? fmt::format("{};{}={}", ligne, nom, *valeur) : std::string(ligne);
    }
    std::string sortie(ligne.substr(0, debut_parametres));
    bool remplace = false;
    std::string_view reste = ligne.substr(debut_parametres);
    while (!reste.empty()) {
        if (reste.front() != ';') {   // text outside any parameter: kept as it is
            const auto fin = reste.find(';');
            sortie += reste.substr(0, fin);
            reste = fin == std::string_view::npos ? std::string_view() : reste.substr(fin);
            continue;
        }
        const auto fin = reste.find(';', 1);
        const auto parametre = reste.substr(0, fin);
        reste = fin == std::string_view::npos ? std::string_view() : reste.substr(fin);
        const auto egal = parametre.find('=');
        if (parametre.substr(1, egal == std::string_view::npos ? std::string_view::npos : egal - 1) == nom) {
            if (valeur && !remplace) sortie += fmt::format(";{}={}", nom, *valeur);
            remplace = true;
            continue;
        }
        sortie += parametre;
    }
    if (!remplace && valeur) sortie += fmt::format(";{}={}", nom, *valeur);
    return sortie;
}

// ---- Commands --------------------------------------------------------------------------------

Sorties Relais::commande_coeur(const std::string& token, const std::string& nom, const std::string& parametres) {
    Sorties sorties;
    auto operation = preparer(nom, parametres);
    operation.token = token;
    file_.push_back(std::move(operation));
    avancer(sorties);
    return sorties;
}

void Relais::demarrer(Operation operation, Sorties& sorties) {
    file_.push_back(std::move(operation));
    avancer(sorties);
}

void Relais::avancer(Sorties& sorties) {
    for (;;) {
        if (!en_cours_) {
            if (file_.empty()) return;
            en_cours_ = std::move(file_.front());
            file_.pop_front();
            if (en_cours_->immediate) {
                terminer(*en_cours_->immediate, sorties);
                continue;
            }
        }
        if (attend_reponse_) return;
        if (en_cours_->etapes.empty()) {
            terminer(Fin{true, en_cours_->derniere}, sorties);
            continue;
        }
        sorties.vers_moteur.push_back(en_cours_->etapes.front().commande);
        attend_reponse_ = true;
        return;
    }
}

void Relais::terminer(Fin fin, Sorties& sorties) {
    Operation operation = std::move(*en_cours_);
    en_cours_.reset();
    attend_reponse_ = false;
    for (const auto& e : operation.avant_reponse) sorties.vers_coeur.push_back(e);
    if (operation.token) repondre(*operation.token, fin, sorties);
    if (operation.retient_evenements) {
        auto retenus = std::move(retenus_);
        retenus_.clear();
        for (auto& payload : retenus) {
            auto objet = json::parse(payload, nullptr, false);
            evenement(std::move(objet), std::move(payload), sorties);
        }
    }
}

void Relais::repondre(const std::string& token, const Fin& fin, Sorties& sorties) {
    json reponse = {{"response", true}, {"ok", fin.ok}, {"data", fin.data}, {"token", token}};
    sorties.vers_coeur.push_back(reponse.dump());
}

Relais::Operation Relais::preparer(const std::string& nom, const std::string& parametres) {
    Operation operation;
    auto refuser = [&](std::string texte) {
        operation.immediate = Fin{false, std::move(texte)};
        return std::move(operation);
    };
    auto accepter = [&]() {
        operation.immediate = Fin{true, ""};
        return std::move(operation);
    };

    if (nom == "dial") return preparer_numerotation(parametres);
    // 1.0.0's "accept" first holds the call before it in its own way, which it later undoes by
    // itself; the core has already held every other call (garde_attente.c).
    if (nom == "accept") {
        const auto id = premier_mot(parametres);
        return preparer_garde(id, {"quorlin_decrocher", id});
    }
    // 1.0.0 ends the call with its own status; the code and reason that may follow are dropped.
    // The core refuses a call it is shown under do-not-disturb: that refusal is already under way.
    if (nom == "hangup" && refuses_.contains(premier_mot(parametres))) return accepter();
    if (nom == "hangup") return preparer_sur_appel(premier_mot(parametres), {{"hangup", ""}});
    // Held and resumed only when the core says so: 1.0.0's own "hold" lets it resume the call by
    // itself when another call ends (garde_attente.c).
    if (nom == "hold" || nom == "resume") return preparer_attente(premier_mot(parametres), nom == "hold");
    if (nom == "callfind") return preparer_sur_appel(parametres, {});
    if (nom == "mute") return preparer_muet(parametres == "yes");
    if (nom == "uanew") {
        operation.etapes.push_back({{"uanew", parametres}, [this, ligne = parametres](const ReponseControle&) -> std::optional<Fin> {
            const auto aor = aor_de_ligne(ligne);
            std::erase_if(comptes_, [&](const Compte& c) { return c.aor == aor; });
            comptes_.push_back({aor, ligne});
            return std::nullopt;
        }});
        return operation;
    }
    if (nom == "uadel" || nom == "uadelall") {
        std::vector<std::string> aors;
        if (nom == "uadel") aors.push_back(std::string(std::string_view(parametres).substr(0, parametres.find(';'))));
        else for (const auto& c : comptes_) aors.push_back(c.aor);
        if (aors.empty()) return accepter();
        for (const auto& aor : aors)
            operation.etapes.push_back({{"uadel", aor}, [this, aor](const ReponseControle&) -> std::optional<Fin> {
                std::erase_if(comptes_, [&](const Compte& c) { return c.aor == aor; });
                return std::nullopt;
            }});
        if (nom == "uadelall") operation.etapes.back().apres = [this, aor = aors.back()](const ReponseControle&) {
            std::erase_if(comptes_, [&](const Compte& c) { return c.aor == aor; });
            return std::optional<Fin>(Fin{true, ""});
        };
        return operation;
    }
    if (nom == "uareg") {
        const auto espace = parametres.find(' ');
        const std::string intervalle = parametres.substr(0, espace);
        const std::string indice = espace == std::string::npos ? "0" : parametres.substr(espace + 1);
        if (!chiffres(intervalle) || !chiffres(indice) || indice.size() > 9)
            return refuser("usage: uareg <regint> [index]\n");
        const auto i = std::stoul(indice);
        if (i >= comptes_.size()) return refuser(fmt::format("ua not found (index={})\n", indice));
        return preparer_recreation(i, regler_parametre_compte(comptes_[i].ligne, "regint", intervalle));
    }
    if (nom == "uastun") {
        const auto espace = parametres.find(' ');
        const std::string aor = parametres.substr(0, espace);
        std::optional<std::string> serveur;
        if (espace != std::string::npos) serveur = parametres.substr(espace + 1);
        for (std::size_t i = 0; i < comptes_.size(); ++i)
            if (comptes_[i].aor == aor)
                return preparer_recreation(i, regler_parametre_compte(comptes_[i].ligne, "stunserver", serveur));
        return refuser(fmt::format("ua not found ({})\n", aor));
    }
    if (nom == "dnd") {
        if (parametres != "yes" && parametres != "no") return refuser("usage: dnd yes|no\n");
        ne_pas_deranger_ = parametres == "yes";
        return accepter();
    }
    // Turning forwarding off is what an engine without forwarding already does.
    if (nom == "cfu") return parametres.empty() ? accepter() : refuser(std::string(REFUS_RENVOI));
    if (nom == "conference") {
        if (!options_.conference) return refuser(std::string(REFUS_CONFERENCE));
        // A baresip that could not load the module does not know the command.
        Etape etape{{"conference", ""}, [](const ReponseControle& r) -> std::optional<Fin> {
            if (!r.ok && r.data.starts_with("command not found")) return Fin{false, std::string(REFUS_CONFERENCE)};
            return Fin{r.ok, r.data};
        }};
        etape.refus_accepte = true;
        operation.etapes.push_back(std::move(etape));
        return operation;
    }
    if (nom == "atransferstart" || nom == "atransferexec" || nom == "atransferabort")
        return refuser(std::string(REFUS_TRANSFERT_ASSISTE));
    if ((nom == "ausrc" || nom == "auplay") && options_.audio_silencieux)
        return refuser(std::string(REFUS_PERIPHERIQUE));
    operation.etapes.push_back({{nom, parametres}, nullptr});
    return operation;
}

Relais::Operation Relais::preparer_sur_appel(const std::string& id, std::vector<CommandeControle> commandes) {
    Operation operation;
    const Appel* appel = trouver(id);
    if (appel == nullptr) {
        operation.immediate = Fin{false, texte_appel_introuvable(id)};
        return operation;
    }
    operation.etapes.push_back({{"callfind", id}, [this, id](const ReponseControle& r) -> std::optional<Fin> {
        // 1.0.0 answers an unknown id with ok and this text.
        if (r.data.find("call not found") != std::string::npos) return Fin{false, r.data};
        courant_ = id;
        return std::nullopt;
    }});
    for (auto& c : commandes) operation.etapes.push_back({std::move(c), nullptr});
    return operation;
}

// One command of the guard, which finds the call `id` and acts on it in one step.
Relais::Operation Relais::preparer_garde(const std::string& id, CommandeControle commande) {
    Operation operation;
    if (trouver(id) == nullptr) {
        operation.immediate = Fin{false, texte_appel_introuvable(id)};
        return operation;
    }
    Etape etape{std::move(commande), [](const ReponseControle& r) -> std::optional<Fin> {
        if (!r.ok && r.data.starts_with("call not established")) return Fin{false, std::string(REFUS_ATTENTE_NON_ETABLI)};
        return Fin{r.ok, r.data};
    }};
    etape.refus_accepte = true;
    operation.etapes.push_back(std::move(etape));
    return operation;
}

// The guard sends the re-INVITE; its reply says so, and the answer to the core then waits for the
// peer's (suivre_attentes). One at a time per call: a second offer would go out only once the
// first is answered, and its own answer could not be told apart.
Relais::Operation Relais::preparer_attente(const std::string& id, bool tenir) {
    if (attentes_.contains(id)) {
        Operation operation;
        operation.immediate = Fin{false, std::string(REFUS_ATTENTE_EN_COURS)};
        return operation;
    }
    auto operation = preparer_garde(id, {"quorlin_attente", fmt::format("{} {}", tenir ? "yes" : "no", id)});
    if (operation.immediate) return operation;
    const Appel* appel = trouver(id);
    auto avant = trace_.derniere_invite_envoyee(id, appel->sortant);
    auto& etape = operation.etapes.front();
    etape.apres = [this, id, tenir, avant, garde = std::move(etape.apres)](const ReponseControle& r) {
        auto fin = garde(r);
        if (!fin || !fin->ok || r.data.find("reinvite") == std::string::npos || !en_cours_->token) return fin;
        attentes_[id] = AttenteReinvite{*en_cours_->token, tenir, avant, std::nullopt};
        en_cours_->token.reset();
        return fin;
    };
    return operation;
}

// The peer's final answers read so far settle the holds and resumes that wait for them.
void Relais::suivre_attentes(Sorties& sorties) {
    std::vector<std::pair<std::string, std::optional<IssueInvite>>> reglees;
    for (auto& [id, attente] : attentes_) {
        const Appel* appel = trouver(id);
        if (appel == nullptr) continue;
        for (;;) {
            // Our INVITE after the one before the command; the SIP stack's own new try after a 491
            // (or a 500 that says when) is the next one, and its answer the one that counts.
            const auto derniere = trace_.derniere_invite_envoyee(id, appel->sortant);
            if (derniere && (!attente.avant || *derniere > *attente.avant) && (!attente.cseq || *derniere > *attente.cseq))
                attente.cseq = derniere;
            if (!attente.cseq) break;
            const auto issue = trace_.issue(id, appel->sortant, *attente.cseq);
            if (!issue) break;
            if (issue->reessaye) {
                attente.avant = attente.cseq;
                attente.cseq.reset();
                continue;
            }
            reglees.emplace_back(id, issue);
            break;
        }
    }
    for (auto& [id, issue] : reglees) {
        const auto attente = attentes_.extract(id).mapped();
        if (issue->code < 300) {
            repondre(attente.token, Fin{true, ""}, sorties);
            continue;
        }
        // The session stays as negotiated before: the streams go back to it before the core hears
        // of the refusal.
        Operation retour;
        retour.token = attente.token;
        Etape etape{{"quorlin_flux", fmt::format("{} {}", attente.tenir ? "no" : "yes", id)},
                    [texte = texte_attente_refusee(attente.tenir, issue->code, issue->raison)](const ReponseControle&) {
                        return std::optional<Fin>(Fin{false, texte});
                    }};
        etape.refus_accepte = true;
        retour.etapes.push_back(std::move(etape));
        demarrer(std::move(retour), sorties);
    }
}

Sorties Relais::trace(std::string_view octets) {
    Sorties sorties;
    trace_.ajouter(octets);
    suivre_attentes(sorties);
    return sorties;
}

Relais::Operation Relais::preparer_muet(bool muet) {
    Operation operation;
    Appel* appel = courant_ ? trouver(*courant_) : nullptr;
    if (appel == nullptr) {
        operation.immediate = Fin{false, std::string(SANS_APPEL_COURANT)};
        return operation;
    }
    if (appel->muet == muet) {
        operation.immediate = Fin{true, ""};
        return operation;
    }
    // "mute" toggles; its reply says which way it went, and a second toggle puts it right.
    auto lire = [this, id = appel->id](const ReponseControle& r) {
        Appel* a = trouver(id);
        if (a == nullptr) return a;
        if (r.data.find("un-muted") != std::string::npos) a->muet = false;
        else if (r.data.find("muted") != std::string::npos) a->muet = true;
        return a;
    };
    auto second = [lire, muet](const ReponseControle& r) -> std::optional<Fin> {
        const Appel* a = lire(r);
        return Fin{a != nullptr && a->muet == muet, r.data};
    };
    operation.etapes.push_back({{"mute", ""}, [this, lire, second, muet](const ReponseControle& r) -> std::optional<Fin> {
        const Appel* a = lire(r);
        if (a == nullptr || a->muet == muet) return Fin{a != nullptr, r.data};
        en_cours_->etapes.push_back({{"mute", ""}, second});
        return std::nullopt;
    }});
    return operation;
}

Relais::Operation Relais::preparer_recreation(std::size_t indice, std::string nouvelle_ligne) {
    Operation operation;
    const std::string aor = comptes_[indice].aor;
    operation.etapes.push_back({{"uadel", aor}, nullptr});
    operation.etapes.push_back({{"uanew", nouvelle_ligne}, [this, aor, nouvelle_ligne](const ReponseControle&) {
        // The account keeps its place among ours, so later indexes still name the same one.
        for (auto& c : comptes_)
            if (c.aor == aor) c.ligne = nouvelle_ligne;
        return std::optional<Fin>(Fin{true, ""});
    }});
    return operation;
}

Relais::Operation Relais::preparer_numerotation(const std::string& cible) {
    Operation operation;
    operation.retient_evenements = true;
    operation.etapes.push_back({{"dial", cible}, [this, cible](const ReponseControle&) -> std::optional<Fin> {
        // The call just placed is 1.0.0's current call: its debug text carries the id.
        Etape etape{{"callstat", ""}, [this, cible](const ReponseControle& r) -> std::optional<Fin> {
            std::string id = valeur_apres(r.data, " id=");
            const bool sortant = r.data.find("direction: Outgoing") != std::string::npos;
            if (!r.ok || id.empty() || !sortant || appels_.contains(id) || fermes_.contains(id)) {
                // A call that already ended (refused at once) is no longer current; its events,
                // held back meanwhile, still name it.
                id.clear();
                for (const auto& payload : retenus_) {
                    const auto e = json::parse(payload, nullptr, false);
                    if (!e.is_object() || texte_json(e, "direction") != "outgoing") continue;
                    const auto candidat = texte_json(e, "id");
                    if (!candidat.empty() && !appels_.contains(candidat) && !fermes_.contains(candidat)) {
                        id = candidat;
                        break;
                    }
                }
                if (id.empty()) return Fin{true, ""};
            }
            Appel appel;
            appel.id = id;
            appel.sortant = true;
            appel.compte = entre_chevrons(valeur_apres(r.data, "local_uri:"));
            // The address as dialled, as the core placed it.
            appel.distant = cible;
            en_cours_->avant_reponse.push_back(evenement_synthetique(appel, "CALL_OUTGOING"));
            courant_ = id;
            appels_.emplace(id, std::move(appel));
            return Fin{true, fmt::format("call id: {}\n", id)};
        }};
        etape.refus_accepte = true;
        en_cours_->etapes.push_back(std::move(etape));
        return std::nullopt;
    }});
    return operation;
}

// ---- Frames from baresip -------------------------------------------------------------------------

Sorties Relais::trame_moteur(std::string_view payload) {
    Sorties sorties;
    auto objet = json::parse(payload, nullptr, false);
    if (!objet.is_object()) return sorties;
    if (objet.value("response", false) == true) {
        if (!attend_reponse_ || !en_cours_ || en_cours_->etapes.empty()) return sorties;
        const ReponseControle reponse{texte_json(objet, "token"), objet.value("ok", false), texte_json(objet, "data")};
        (void)reponse.token;   // one command is in flight at a time: the reply is its
        attend_reponse_ = false;
        Etape etape = std::move(en_cours_->etapes.front());
        en_cours_->etapes.pop_front();
        std::optional<Fin> fin;
        if (!reponse.ok && !etape.refus_accepte) fin = Fin{false, reponse.data};
        else if (etape.apres) fin = etape.apres(reponse);
        en_cours_->derniere = reponse.data;
        if (fin) terminer(*fin, sorties);
        avancer(sorties);
        suivre_attentes(sorties);
        return sorties;
    }
    if (objet.contains("event")) evenement(std::move(objet), std::string(payload), sorties);
    return sorties;
}

void Relais::emettre(const std::string& payload, Sorties& sorties) { sorties.vers_coeur.push_back(payload); }

std::string Relais::evenement_synthetique(const Appel& appel, std::string_view type) const {
    json e = {{"event", true},           {"type", type},
              {"class", "call"},         {"accountaor", appel.compte},
              {"direction", appel.sortant ? "outgoing" : "incoming"},
              {"peeruri", appel.distant}, {"id", appel.id}};
    if (type == "CALL_OUTGOING") e["param"] = appel.distant;
    return e.dump();
}

Relais::Appel* Relais::trouver(const std::string& id) {
    const auto it = appels_.find(id);
    return it == appels_.end() || it->second.ignore ? nullptr : &it->second;
}

void Relais::evenement(json objet, std::string payload, Sorties& sorties) {
    if (en_cours_ && en_cours_->retient_evenements) {
        retenus_.push_back(std::move(payload));
        return;
    }
    if (!objet.is_object()) return;
    const std::string type = texte_json(objet, "type");
    const std::string id = texte_json(objet, "id");
    if (type == "AUDIO_ERROR" && enregistrement(texte_json(objet, "param"), sorties)) return;
    if (id.empty() || (texte_json(objet, "class") != "call" && !type.starts_with("CALL_"))) {
        emettre(payload, sorties);
        return;
    }
    auto it = appels_.find(id);
    if (it == appels_.end()) {
        if (fermes_.contains(id)) {   // a late event of an ended call
            emettre(payload, sorties);
            return;
        }
        Appel appel;
        appel.id = id;
        appel.sortant = texte_json(objet, "direction") == "outgoing";
        appel.compte = texte_json(objet, "accountaor");
        appel.distant = texte_json(objet, "peeruri");
        // Calls the engine places on its own (a transfer we accepted) are announced too.
        if (appel.sortant) emettre(evenement_synthetique(appel, "CALL_OUTGOING"), sorties);
        if (type == "CALL_INCOMING" && ne_pas_deranger_) {
            appel.ignore = true;
            refuses_.insert(id);
            emettre(payload, sorties);
            Operation refus;
            refus.etapes.push_back({{"callfind", id}, nullptr});
            refus.etapes.push_back({{"hangup", ""}, nullptr});
            it = appels_.emplace(id, std::move(appel)).first;
            demarrer(std::move(refus), sorties);
            return;
        }
        it = appels_.emplace(id, std::move(appel)).first;
    }
    Appel& appel = it->second;
    if (const auto compte = texte_json(objet, "accountaor"); !compte.empty()) appel.compte = compte;
    if (const auto distant = texte_json(objet, "peeruri"); !distant.empty()) appel.distant = distant;

    if (type == "CALL_CLOSED") {
        if (const auto attente = attentes_.find(id); attente != attentes_.end())
            repondre(attente->second.token, Fin{false, texte_attente_sans_reponse(attente->second.tenir)}, sorties);
        emettre(payload, sorties);
        oublier(id);
        return;
    }
    if (appel.ignore) return;
    if (type == "TRANSFER_FAILED") {
        transfert_echoue(id, std::move(payload), texte_json(objet, "param"), sorties);
        return;
    }
    emettre(payload, sorties);
    if (type == "CALL_ESTABLISHED") {
        appel.etabli = true;
    } else if (type == "CALL_REMOTE_SDP" && texte_json(objet, "param") == "offer" && appel.etabli) {
        const auto direction = trace_.direction(id);
        if (!direction) return;
        const bool attente = est_attente(*direction);
        if (attente == appel.attente_distante) return;
        appel.attente_distante = attente;
        emettre(evenement_synthetique(appel, attente ? "CALL_HOLD" : "CALL_RESUME"), sorties);
    }
}

void Relais::oublier(const std::string& id) {
    if (courant_ == id) courant_.reset();
    appels_.erase(id);
    attentes_.erase(id);
    trace_.oublier(id);
    if (fermes_.size() > 1000) {
        fermes_.clear();
        refuses_.clear();
    }
    fermes_.insert(id);
}

// When its blind transfer fails, 1.0.0 drops the call by itself (the peer gets a BYE) without a
// word to the control client; the guard preloaded into it (garde_transfert.c) keeps the call, but
// should the call still go, the core must not keep, held, a call that no command reaches any more
// and that holds one of its places for ever. The call is looked up first; when the engine still
// has it, the failure goes on as it came; when it no longer has it, the core is told that the call
// closed, with the transfer's failure as the reason, and not that the call came back.
void Relais::transfert_echoue(const std::string& id, std::string payload, std::string raison, Sorties& sorties) {
    Operation verification;
    Etape etape{{"callfind", id}, [this, id, payload = std::move(payload), raison = std::move(raison)](
                                      const ReponseControle& r) -> std::optional<Fin> {
        const Appel* appel = trouver(id);
        if (appel == nullptr) return Fin{true, ""};   // its close went by meanwhile
        if (r.ok && r.data.find("call not found") == std::string::npos) {
            courant_ = id;
            en_cours_->avant_reponse.push_back(payload);
            return Fin{true, ""};
        }
        auto ferme = json::parse(evenement_synthetique(*appel, "CALL_CLOSED"));
        ferme["param"] = raison;
        en_cours_->avant_reponse.push_back(ferme.dump());
        oublier(id);
        return Fin{true, ""};
    }};
    etape.refus_accepte = true;
    verification.etapes.push_back(std::move(etape));
    demarrer(std::move(verification), sorties);
}

// ---- Recording files ---------------------------------------------------------------------------

// "enregistrement,<what>,<file name>" from our recording module: the file's opening ("dump"), its
// closing ("close_enc", "close_dec") or its failure ("echec"), as "sndfile,<what>,<path>" in the
// core's folder. Any other audio error is baresip's own and goes on as it came; one of ours that
// is malformed goes nowhere.
bool Relais::enregistrement(std::string_view param, Sorties& sorties) {
    constexpr std::string_view PREFIXE = "enregistrement,";
    if (!param.starts_with(PREFIXE)) return false;
    param.remove_prefix(PREFIXE.size());
    const auto virgule = param.find(',');
    if (virgule == std::string_view::npos || !options_.dossier_enregistrements) return true;
    const auto quoi = param.substr(0, virgule);
    const auto nom = param.substr(virgule + 1);
    const bool connu = quoi == "dump" || quoi == "close_enc" || quoi == "close_dec" || quoi == "echec";
    if (!connu || nom.empty() || nom == "." || nom == ".." || nom.find('/') != std::string_view::npos ||
        nom.find('\0') != std::string_view::npos)
        return true;
    const auto chemin = (*options_.dossier_enregistrements / std::string(nom)).string();
    emettre(json{{"event", true}, {"type", "MODULE"}, {"class", "other"}, {"param", fmt::format("sndfile,{},{}", quoi, chemin)}}
                .dump(),
            sorties);
    return true;
}

}  // namespace quorlin::relais
