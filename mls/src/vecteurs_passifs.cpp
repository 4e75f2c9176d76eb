/*
 * Replays a passive MLS client from a JSON test vector: it joins a group through a Welcome, then
 * follows the others' proposals and commits without sending anything. The keys and external PSKs
 * go into a fresh store first, the join reads from that store, and the resulting member handles
 * each epoch's messages in order. After the join and after each commit its epoch authenticator is
 * compared with the expected one, and the first problem ends the case.
 */
#include "mls/vecteurs_passifs.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "mls/codec.hpp"
#include "mls/groupe.hpp"
#include "mls/paquet_cles.hpp"
#include "mls/stockage.hpp"
#include "mls/structures.hpp"

namespace quorlin::mls::vecteurs_passifs {

namespace {

using json = nlohmann::json;
using namespace structures;

Resultat<Octets> hex(const json& cas, std::string_view cle) {
    auto trouve = cas.find(cle);
    // `find` gives `end()` on a value that is not an object, so a malformed entry is an error here
    // and not an exception.
    if (trouve == cas.end() || !trouve->is_string())
        return erreur(fmt::format("« {} » absent ou pas un texte", cle));
    return octets::depuis_hex(trouve->get<std::string>());
}

// Declares `variable` as the result itself, hence the `*` at each use, and returns from the
// calling function on failure. It expands to several statements, so it cannot be the body of an
// `if` without braces.
#define QR_PRENDRE(variable, expression)                         \
    auto variable = (expression);                                \
    if (!variable) return erreur(std::move(variable).erreur())

Resultat<void> comparer(std::string_view quoi, Vue calcule, Vue attendu) {
    if (std::ranges::equal(calcule, attendu)) return {};
    return erreur(fmt::format("{} différent : {} au lieu de {}", quoi, octets::hex(calcule),
                              octets::hex(attendu)));
}

}  // namespace

Resultat<void> client_passif(const json& cas) {
    // `value`, used below, throws on anything but an object.
    if (!cas.is_object()) return erreur("cas qui n'est pas un objet");
    stockage::Stockage stockage;
    QR_PRENDRE(paquet, hex(cas, "key_package"));
    QR_PRENDRE(kp, groupe::lire_key_package(*paquet));
    QR_PRENDRE(init, hex(cas, "init_priv"));
    QR_PRENDRE(chiffrement, hex(cas, "encryption_priv"));
    QR_PRENDRE(signature, hex(cas, "signature_priv"));
    // Must come before the join, which receives no private key by argument: it can only find them
    // in `stockage`.
    paquet_cles::garder(stockage, {*kp, Secret(*init), Secret(*chiffrement), Secret(*signature)});

    const json& psks = cas.value("external_psks", json::array());
    for (const json& psk : psks) {
        QR_PRENDRE(id, hex(psk, "psk_id"));
        QR_PRENDRE(valeur, hex(psk, "psk"));
        groupe::enregistrer_psk_externe(stockage, *id, *valeur);
    }
    std::optional<RatchetTree> arbre;
    // An absent tree and a null one are the same: `arbre` stays empty and the join gets none.
    // `contains` comes first because `[]` on a const object needs an existing key.
    if (cas.contains("ratchet_tree") && !cas["ratchet_tree"].is_null()) {
        QR_PRENDRE(octets, hex(cas, "ratchet_tree"));
        QR_PRENDRE(lu, codec::decoder<RatchetTree>(*octets));
        arbre = std::move(lu).valeur();
    }
    QR_PRENDRE(welcome, hex(cas, "welcome"));
    // The vectors' proposals and commits are PublicMessages, and some commits use the
    // resumption secret of an earlier epoch.
    groupe::Reglages reglages;
    reglages.handshake_chiffre = false;
    reglages.reprises_passees = 3;
    auto membre = groupe::Groupe::rejoindre(stockage, *welcome, arbre, reglages);
    if (!membre) return erreur("Welcome : " + std::move(membre).erreur());
    QR_PRENDRE(initial, hex(cas, "initial_epoch_authenticator"));
    // Checked before any epoch, so that a bad join is not taken for a bad commit.
    if (auto r = comparer("authentifiant initial", membre->epoch_authenticator(), *initial); !r)
        return r;

    const json& epoques = cas.value("epochs", json::array());
    for (std::size_t e = 0; e < epoques.size(); ++e) {
        const json& epoque = epoques[e];
        const json& propositions = epoque.value("proposals", json::array());
        for (std::size_t p = 0; p < propositions.size(); ++p) {
            if (!propositions[p].is_string()) return erreur("proposition qui n'est pas un texte");
            QR_PRENDRE(octets, octets::depuis_hex(propositions[p].get<std::string>()));
            // Proposals go in before their commit, which may refer to them by hash alone.
            // Positions in messages count from 0: the second proposal of the first epoch is «
            // époque 0, proposition 1 ».
            auto traite = membre->traiter(*octets);
            if (!traite)
                return erreur(fmt::format("époque {}, proposition {} : {}", e, p,
                                          std::move(traite).erreur()));
        }
        QR_PRENDRE(commit, hex(epoque, "commit"));
        auto traite = membre->traiter(*commit);
        if (!traite)
            return erreur(fmt::format("époque {}, commit : {}", e, std::move(traite).erreur()));
        QR_PRENDRE(attendu, hex(epoque, "epoch_authenticator"));
        if (auto r = comparer(fmt::format("authentifiant de l'époque {}", e),
                              membre->epoch_authenticator(), *attendu);
            !r)
            return r;
    }
    return {};
}

}  // namespace quorlin::mls::vecteurs_passifs
