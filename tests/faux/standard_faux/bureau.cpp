/*
 * Keeps one fake office's state and serves it from two sides: requests that pass through the
 * wrapper built by ajouter_point, and JSON commands handled by Bureau::commander. Both work on the
 * same fields under `verrou`, so a command changes what the next request meets. A change that held
 * polls must see ends in changer, whose generation number attendre_changement waits on. That mutex
 * is not recursive: code that holds it must not call authentifier, changer, generation or
 * attendre_changement.
 */
#include "bureau.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <charconv>
#include <cctype>

namespace quorlin::faux::standard {
namespace {

// Base64 decoded by OpenSSL itself; none for anything that is not whole base64.
std::optional<std::string> decoder_base64(const std::string& texte) {
    if (texte.empty() || texte.size() % 4 != 0) return std::nullopt;
    std::string sortie(texte.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(sortie.data()),
                                  reinterpret_cast<const unsigned char*>(texte.data()), static_cast<int>(texte.size()));
    if (n < 0) return std::nullopt;
    std::size_t longueur = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts padding as decoded zero bytes. "YTo=" gives n = 3, and taking off 1
    // leaves the two bytes "a:"; without this the password would end in a NUL and fail the
    // comparison in authentifier.
    if (texte.ends_with("==")) longueur -= 2;
    else if (texte.ends_with("=")) longueur -= 1;
    sortie.resize(longueur);
    return sortie;
}

Json noter(const RequeteRecue& requete, const std::string& utilisateur) {
    Json entetes = Json::object();
    for (const auto& [nom, valeur] : requete.entetes) {
        std::string cle = nom;
        // Names are lowered so that a test can look a header up whatever case the client used; a
        // name sent twice keeps its last value.
        std::transform(cle.begin(), cle.end(), cle.begin(), [](unsigned char c) { return std::tolower(c); });
        entetes[cle] = valeur;
    }
    return Json{{"methode", requete.methode}, {"chemin", requete.chemin},   {"requete", requete.requete},
                {"entetes", entetes},         {"corps", requete.corps},     {"compte", utilisateur}};
}

ReponseScriptee reponse_incident(const Incident& incident) {
    ReponseScriptee r{.statut = incident.statut, .entetes = incident.entetes, .corps = incident.corps,
                      .delai = incident.delai, .retenue = false, .morceaux = false, .couper = incident.couper};
    if (incident.taille > 0) r.corps.assign(incident.taille, 'x');
    return r;
}

}  // namespace

ReponseScriptee json(int statut, const Json& corps, Champs entetes) {
    entetes.emplace_back("content-type", "application/json");
    return {.statut = statut, .entetes = std::move(entetes), .corps = corps.dump(), .delai = {}, .retenue = false,
            .morceaux = false, .couper = false};
}

std::optional<Json> corps_compose(const RequeteRecue& requete) {
    // The comparison is exact, so a content type with a charset parameter is refused too.
    if (requete.entete("content-type") != "application/json") return std::nullopt;
    auto valeur = Json::parse(requete.corps, nullptr, false);
    if (valeur.is_discarded() || !valeur.is_object()) return std::nullopt;
    // nlohmann::json sorts members while Json keeps them as received, so only a body already
    // sorted and compact comes back identical. {"b":1,"a":2} is written back as {"a":2,"b":1} and
    // refused; so are spaces, repeated names and a number such as 1e2, written back as 100.0.
    if (nlohmann::json::parse(requete.corps, nullptr, false).dump() != requete.corps) return std::nullopt;
    return valeur;
}

std::optional<long> nombre_positif(const std::optional<std::string>& texte) {
    if (!texte) return std::nullopt;
    long n = 0;
    const auto [fin, ec] = std::from_chars(texte->data(), texte->data() + texte->size(), n);
    // from_chars stops at the first character it cannot use, so "12a" is caught by `fin`; empty
    // text and overflow are caught by `ec`, and a minus sign by the last test.
    if (ec != std::errc() || fin != texte->data() + texte->size() || n < 0) return std::nullopt;
    return n;
}

std::optional<std::string> Bureau::authentifier(const RequeteRecue& requete) {
    const auto autorisation = requete.entete("authorization");
    if (!autorisation || !autorisation->starts_with("Basic ")) return std::nullopt;
    const auto paire = decoder_base64(autorisation->substr(6));
    if (!paire) return std::nullopt;
    // The first colon separates the two, so "12:a:b" is account "12" with password "a:b".
    const auto deux_points = paire->find(':');
    if (deux_points == std::string::npos) return std::nullopt;
    const std::string utilisateur = paire->substr(0, deux_points);
    std::lock_guard garde(verrou);
    const auto trouve = comptes.find(utilisateur);
    if (trouve == comptes.end() || trouve->second.motDePasse != paire->substr(deux_points + 1)) return std::nullopt;
    return utilisateur;
}

void Bureau::changer() {
    std::lock_guard garde(verrou);
    // Raised under the lock, so a waiter cannot miss it between testing the generation and going
    // to sleep.
    ++generation_;
    changement_.notify_all();
}

std::uint64_t Bureau::generation() {
    std::lock_guard garde(verrou);
    return generation_;
}

bool Bureau::attendre_changement(std::uint64_t depuis, std::chrono::milliseconds duree) {
    std::unique_lock garde(verrou);
    // Returns at once if the generation has already moved since `depuis`. That is why a caller
    // such as tenir reads it before looking at the data: a change in between still ends the wait.
    return changement_.wait_for(garde, duree, [&] { return generation_ != depuis; });
}

// Each branch takes the lock itself. A missing or mistyped member throws, and servir_commandes
// turns the exception into an "erreur" reply.
Json Bureau::commander(const Json& c) {
    const std::string nom = c.value("commande", "");
    if (nom == "compte") {
        std::lock_guard garde(verrou);
        // Creates the account if it is new; an existing one keeps its occupant session, and its
        // lines unless "lignes" is given.
        auto& compte = comptes[c.at("utilisateur").get<std::string>()];
        compte.motDePasse = c.at("motDePasse").get<std::string>();
        if (c.contains("lignes")) compte.lignes = c.at("lignes");
    } else if (nom == "occupant") {
        std::lock_guard garde(verrou);
        // Unlike "compte", this throws for an unknown account. Leaving out "jeton", or giving
        // null, ends the occupant session.
        auto& compte = comptes.at(c.at("utilisateur").get<std::string>());
        if (c.contains("jeton") && c.at("jeton").is_string())
            compte.occupant = c.at("jeton").get<std::string>();
        else
            compte.occupant.reset();
    } else if (nom == "appairage") {
        std::lock_guard garde(verrou);
        appairages[c.at("code").get<std::string>()] = Json{{"statut", c.value("statut", 200)}, {"corps", c.at("corps")}};
    } else if (nom == "incident") {
        // Filled before the lock is taken and added only once complete, so a command that throws
        // leaves no incident behind.
        Incident i;
        i.methode = c.value("methode", "");
        i.chemin = c.value("chemin", "");
        i.statut = c.value("statut", 500);
        i.corps = c.contains("corps") ? (c.at("corps").is_string() ? c.at("corps").get<std::string>() : c.at("corps").dump())
                                      : std::string();
        // Bytes that a JSON line cannot carry (invalid UTF-8), in hexadecimal.
        if (c.contains("corps_hex")) {
            const std::string hex = c.at("corps_hex").get<std::string>();
            i.corps.clear();
            // Two digits make one byte: "c328" gives the bytes C3 and 28. The result replaces any
            // "corps" given as well.
            for (std::size_t k = 0; k + 1 < hex.size(); k += 2)
                i.corps += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
        }
        if (c.contains("entetes"))
            for (const auto& [n, v] : c.at("entetes").items()) i.entetes.emplace_back(n, v.get<std::string>());
        i.delai = std::chrono::milliseconds(c.value("delai_ms", 0));
        i.couper = c.value("couper", false);
        i.taille = c.value("taille", std::size_t{0});
        i.fois = c.value("fois", 1);
        std::lock_guard garde(verrou);
        incidents.push_back(std::move(i));
    } else if (nom == "sans_incident") {
        std::lock_guard garde(verrou);
        incidents.clear();
    } else if (nom == "donnee") {
        {
            std::lock_guard garde(verrou);
            donnees[c.at("nom").get<std::string>()] = c.at("valeur");
        }
        // Called once the block above has released `verrou`, because changer locks it again.
        changer();
    } else if (nom == "lire") {
        std::lock_guard garde(verrou);
        const std::string cle = c.at("nom").get<std::string>();
        if (cle == "lignes") return comptes.at(c.at("utilisateur").get<std::string>()).lignes;
        // An unknown name reads as null rather than as an error.
        return donnees.contains(cle) ? donnees.at(cle) : Json();
    } else if (nom == "requetes") {
        std::lock_guard garde(verrou);
        return journal;
    } else if (nom == "changer") {
        changer();
    } else {
        return Json{{"erreur", "commande inconnue : " + nom}};
    }
    return Json{{"ok", true}};
}

void ajouter_point(ServeurHttps& serveur, Bureau& bureau, std::string methode, std::string chemin, Acces acces,
                   Point point) {
    auto servir = [&bureau, acces, point = std::move(point)](const RequeteRecue& requete) -> ReponseScriptee {
        std::optional<Incident> incident;
        {
            std::lock_guard garde(bureau.verrou);
            for (auto it = bureau.incidents.begin(); it != bureau.incidents.end(); ++it) {
                if ((!it->methode.empty() && it->methode != requete.methode) ||
                    (!it->chemin.empty() && it->chemin != requete.chemin))
                    continue;
                // Copied, because the entry may be erased on the next line while the reply is
                // built much later. The oldest matching incident wins.
                incident = *it;
                // With `fois` at 2, the first request leaves 1 and the second reaches 0 and erases
                // the entry; a `fois` of 0 fails the first test and stays. The loop must stop
                // here, since erasing invalidates `it`.
                if (it->fois > 0 && --it->fois == 0) bureau.incidents.erase(it);
                break;
            }
        }
        std::string utilisateur;
        // Checked even when an incident will answer, so that the journal still names the account.
        if (acces != Acces::Libre) {
            auto qui = bureau.authentifier(requete);
            if (qui) utilisateur = *qui;
        }
        {
            std::lock_guard garde(bureau.verrou);
            // Recorded before any refusal, so a test also sees the requests that were turned away,
            // with an empty "compte" if the credentials failed.
            bureau.journal.push_back(noter(requete, utilisateur));
        }
        if (incident) return reponse_incident(*incident);
        if (acces == Acces::Libre) return point(bureau, requete, utilisateur);
        if (utilisateur.empty()) return json(401, Json{{"erreur", "poste inconnu"}});
        // The station's own settings and sign-in speak for the station alone, never for its occupant.
        if (acces == Acces::Compte && requete.entete("x-occupant-poste")) return illisible();
        if (acces == Acces::Poste) {
            const auto donne = requete.entete("x-occupant-poste");
            std::optional<std::string> attendu;
            {
                std::lock_guard garde(bureau.verrou);
                attendu = bureau.comptes.at(utilisateur).occupant;
            }
            // A request without the header goes on as the station alone. One that carries it must
            // match the current session, so any token is refused when the account has no occupant.
            if (donne && donne != attendu)
                return json(401, Json{{"erreur", "session d'occupant terminée"}, {"motif", "occupant_expire"}});
        }
        // The endpoint runs without the lock and takes it itself.
        return point(bureau, requete, utilisateur);
    };
    // An empty method makes this the server's default handler, and `chemin` is then unused.
    if (methode.empty())
        serveur.traiter_par_defaut(std::move(servir));
    else
        serveur.traiter(std::move(methode), std::move(chemin), std::move(servir));
}

void servir_commandes(ServeurHttps& serveur, const std::function<Json(const Json&)>& commander) {
    // std::endl flushes, which a reader waiting at the other end of a pipe depends on, here and
    // for each reply.
    std::cout << Json{{"port", serveur.port()}, {"ac", serveur.fichier_ac()}}.dump() << std::endl;
    std::string ligne;
    while (std::getline(std::cin, ligne)) {
        Json reponse;
        try {
            reponse = commander(Json::parse(ligne));
        } catch (const std::exception& e) {
            reponse = Json{{"erreur", e.what()}};
        }
        // This call is outside the try: without the replace handler, a journal holding invalid
        // UTF-8 would throw and end the program.
        std::cout << reponse.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
    }
    std::error_code ignoree;
    // Removes the whole directory that holds the PEM file; a failure is ignored, as the process is
    // ending.
    std::filesystem::remove_all(std::filesystem::path(serveur.fichier_ac()).parent_path(), ignoree);
    std::fflush(stdout);
    // Skips destructors and exit handlers, so nothing waits for the server's threads; it does not
    // flush stdio either, hence the fflush before it.
    _exit(0);
}

}  // namespace quorlin::faux::standard
