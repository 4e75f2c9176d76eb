// A hold or a resume the other side refuses, on the wire: two stand-ins over their own baresip,
// each sending its own tone and recording what it receives, registered with a kamailio that
// answers one re-INVITE of the call itself (or never) instead of passing it on. The command's
// answer must be the peer's real one, and each side must then hear what that answer implies.

#include "faux/attente.hpp"
#include "faux/correspondant.hpp"
#include "faux/registraire.hpp"
#include "faux/tonalites_entendues.hpp"
#include "relais.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace quorlin::relais {
namespace {

using nlohmann::json;
using faux::id_de_numerotation;
using StandIn = faux::Correspondant;

constexpr double ALICE = 700, BOB = 440;

// The file `s` records its call's received side into, the latest one (a new media setup opens a
// new file).
std::filesystem::path fichier_recu(StandIn& s) {
    s.synchroniser();
    std::filesystem::path fichier;
    for (const auto& e : s.recus()) {
        const std::string param = e.value("param", "");
        if (e.value("type", "") == "MODULE" && param.starts_with("sndfile,dump,") && param.ends_with("-dec.wav"))
            fichier = param.substr(std::string("sndfile,dump,").size());
    }
    return fichier;
}

std::uintmax_t taille(const std::filesystem::path& f) {
    std::error_code erreur;
    const auto t = std::filesystem::file_size(f, erreur);
    return erreur ? 0 : t;
}

// Whether `s` hears the tone `hz` in what it received after `depuis` (a file and its size then).
::testing::AssertionResult entend(StandIn& s, double hz, const std::pair<std::filesystem::path, std::uintmax_t>& depuis) {
    double force = -1;
    const bool entendu = essais::attendre_que([&] {
        const auto fichier = fichier_recu(s);
        const auto f = faux::forces_recentes(fichier, {hz}, 0.2, fichier == depuis.first ? depuis.second : 0);
        force = f ? f->front() : -1;
        return force > 0.1;
    });
    if (entendu) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << hz << " Hz à " << force;
}

std::pair<std::filesystem::path, std::uintmax_t> position(StandIn& s) {
    auto f = fichier_recu(s);
    return {f, taille(f)};
}

struct Appel {
    StandIn a{true, static_cast<int>(ALICE)}, b{true, static_cast<int>(BOB)};
    std::string chez_a, chez_b;
};

class AttenteRefusee : public ::testing::Test {
protected:
    void demarrer(const faux::RefusReinvite& refus) {
        if (!std::filesystem::exists("/usr/bin/baresip") || !faux::Registraire::disponible())
            GTEST_SKIP() << "baresip ou kamailio absent (paquets baresip-core et kamailio)";
        registraire_.emplace(std::map<std::string, std::string>{{"alice", "secret-alice"}, {"bob", "secret-bob"}},
                             refus);
        const std::string domaine = "127.0.0.1:" + std::to_string(registraire_->port());
        appel_.emplace();
        appel_->a.inscrire("alice", domaine);
        appel_->b.inscrire("bob", domaine);
        appel_->chez_a = id_de_numerotation(appel_->a.commande("dial", "sip:bob@" + domaine));
        appel_->chez_b = appel_->b.evenement("CALL_INCOMING").value("id", "");
        ASSERT_TRUE(appel_->b.commande("accept", appel_->chez_b).ok);
        ASSERT_FALSE(appel_->a.evenement("CALL_ESTABLISHED", appel_->chez_a).is_null());
        ASSERT_TRUE(entend(appel_->a, BOB, {}));
        ASSERT_TRUE(entend(appel_->b, ALICE, {}));
    }
    // Each side hears the other after this point.
    void les_deux_entendent(const std::string& etape) {
        const auto pa = position(appel_->a), pb = position(appel_->b);
        EXPECT_TRUE(entend(appel_->a, BOB, pa)) << etape;
        EXPECT_TRUE(entend(appel_->b, ALICE, pb)) << etape;
    }
    // A resume that goes through: the peer is told, and each side hears the other again.
    void reprendre(const std::string& etape) {
        ASSERT_TRUE(appel_->a.commande("resume", appel_->chez_a).ok);
        EXPECT_FALSE(appel_->b.evenement("CALL_RESUME", appel_->chez_b).is_null());
        les_deux_entendent(etape);
    }

    std::optional<faux::Registraire> registraire_;
    std::optional<Appel> appel_;
};

// The peer's final refusal of the hold: the command says so with its status, the streams come
// back and each side hears the other again.
TEST_F(AttenteRefusee, RefusDefinitifDeLaMiseEnAttente) {
    for (const auto& [code, raison] : {std::pair{488, "Not Acceptable Here"}, std::pair{500, "Server Internal Error"}}) {
        SCOPED_TRACE(code);
        demarrer({1, code, raison});
        if (IsSkipped()) return;
        const auto reponse = appel_->a.commande("hold", appel_->chez_a);
        EXPECT_FALSE(reponse.ok);
        EXPECT_EQ(reponse.data, texte_attente_refusee(true, code, raison));
        les_deux_entendent("après le refus");
        // Nothing stays pending: the call can be held or hung up as usual.
        EXPECT_TRUE(appel_->a.commande("hangup", appel_->chez_a).ok);
        EXPECT_FALSE(appel_->b.evenement("CALL_CLOSED", appel_->chez_b).is_null());
        appel_.reset();
        registraire_.reset();
    }
}

// 491 (both sides offering at once) is tried again by the engine's SIP stack; the command
// answers with that new try's outcome, here accepted: the peer is told of the hold.
TEST_F(AttenteRefusee, Refus491EssayeDeNouveau) {
    demarrer({1, 491, "Request Pending"});
    if (IsSkipped()) return;
    const auto reponse = appel_->a.commande("hold", appel_->chez_a);
    EXPECT_TRUE(reponse.ok) << reponse.data;
    EXPECT_FALSE(appel_->b.evenement("CALL_HOLD", appel_->chez_b).is_null());
    reprendre("après la reprise");
}

// A resume refused after an accepted hold: reported refused, the call stays held (the peer is
// never told of a resume), and a later resume that goes through brings both voices back.
TEST_F(AttenteRefusee, RepriseRefusee) {
    demarrer({2, 488, "Not Acceptable Here"});
    if (IsSkipped()) return;
    ASSERT_TRUE(appel_->a.commande("hold", appel_->chez_a).ok);
    const auto tenu = appel_->b.evenement("CALL_HOLD", appel_->chez_b);
    ASSERT_FALSE(tenu.is_null());
    const auto reponse = appel_->a.commande("resume", appel_->chez_a);
    EXPECT_FALSE(reponse.ok);
    EXPECT_EQ(reponse.data, texte_attente_refusee(false, 488, "Not Acceptable Here"));
    appel_->b.synchroniser();
    EXPECT_FALSE(appel_->b.reoffert_apres(tenu, appel_->chez_b));
    reprendre("après la seconde reprise");
}

// No answer at all: the SIP stack ends the dialog when its transaction times out, and the hold
// is answered then, as not answered, rather than as done.
TEST_F(AttenteRefusee, SansReponse) {
    demarrer({1, 0, ""});
    if (IsSkipped()) return;
    const auto reponse = appel_->a.commande("hold", appel_->chez_a);
    EXPECT_FALSE(reponse.ok);
    EXPECT_EQ(reponse.data, texte_attente_sans_reponse(true));
    EXPECT_FALSE(appel_->a.evenement("CALL_CLOSED", appel_->chez_a).is_null());
    EXPECT_FALSE(appel_->b.evenement("CALL_CLOSED", appel_->chez_b).is_null());
}

}  // namespace
}  // namespace quorlin::relais
