// The conference mix as callers hear it, on loopback: a stand-in over Debian's baresip 1.0.0
// takes calls from peers (stand-ins too, each sending its own tone and recording what it
// receives), all registered with a kamailio registrar, and joins them with "conference".

#include "faux/attente.hpp"
#include "faux/correspondant.hpp"
#include "faux/registraire.hpp"
#include "faux/tonalites_entendues.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace quorlin::relais {
namespace {

using namespace std::chrono_literals;

using StandIn = faux::Correspondant;

// Opus alone (wide band, mono as the engine is set up), for callers that offer nothing else.
const std::string OPUS = "opus/48000/1";

// A stand-in whose calls are joined, and its peers.
class ConferenceReelle : public ::testing::Test {
protected:
    // The program's limit of open calls, all joined.
    static constexpr int APPELS_MAX = 4;

    void SetUp() override {
        if (!std::filesystem::exists("/usr/bin/baresip") || !faux::Registraire::disponible())
            GTEST_SKIP() << "baresip ou kamailio absent (paquets baresip-core et kamailio)";
        std::map<std::string, std::string> comptes{{"salle", "secret-salle"}};
        for (int i = 0; i < APPELS_MAX; ++i) comptes["pair" + std::to_string(i)] = "secret-pair" + std::to_string(i);
        registraire_.emplace(comptes);
        domaine_ = "127.0.0.1:" + std::to_string(registraire_->port());
        salle_ = std::make_unique<StandIn>();
        salle_->inscrire("salle", domaine_, OPUS + ",PCMA,PCMU");
    }

    // A peer sending `tonalite`, recording what it receives, that calls the room and is
    // answered; with `codecs`, its calls use only those.
    void joindre(int tonalite, const std::string& codecs = "") {
        const std::string nom = "pair" + std::to_string(pairs_.size());
        auto pair = std::make_unique<StandIn>(true, tonalite);
        pair->inscrire(nom, domaine_, codecs);
        const auto id = faux::id_de_numerotation(pair->commande("dial", "sip:salle@" + domaine_));
        ASSERT_FALSE(id.empty()) << nom;
        const auto entrant = salle_->evenement("CALL_INCOMING");
        ASSERT_FALSE(entrant.is_null()) << nom;
        ASSERT_TRUE(salle_->commande("accept", entrant.value("id", "")).ok) << nom;
        ASSERT_FALSE(pair->evenement("CALL_ESTABLISHED", id).is_null()) << nom;
        pairs_.push_back(std::move(pair));
        recus_.emplace_back();
        suivre(pairs_.size() - 1, StandIn::DELAI);
        ASSERT_FALSE(recus_.back().empty()) << nom;
    }

    // Joins the calls; what each peer received until then no longer counts.
    void reunir() {
        marques_.clear();
        for (std::size_t i = 0; i < pairs_.size(); ++i) {
            suivre(i, 1ms);
            std::error_code e;
            marques_.push_back(std::filesystem::file_size(recus_[i], e));
        }
        const auto r = salle_->commande("conference");
        ASSERT_TRUE(r.ok) << r.data;
    }

    // The latest `secondes` peer `i` received since the calls were joined, once each of
    // `entendues` is heard there at no less than `seuil` of full scale over all of them; none
    // when that did not come in time.
    std::optional<faux::ExtraitWav> entendu(std::size_t i, const std::vector<double>& entendues, double seuil,
                                            double secondes) {
        std::optional<faux::ExtraitWav> extrait;
        essais::attendre_que(
            [&] {
                suivre(i, 1ms);
                const auto forces = faux::forces_recentes(recus_[i], entendues, secondes, marques_[i]);
                if (!forces || std::any_of(forces->begin(), forces->end(), [&](double f) { return f < seuil; }))
                    return false;
                extrait = faux::extrait_recent(recus_[i], secondes, marques_[i]);
                return extrait.has_value();
            },
            essais::ATTENTE_MAX, 100ms);
        return extrait;
    }

    std::optional<faux::Registraire> registraire_;
    std::string domaine_;
    std::unique_ptr<StandIn> salle_;
    std::vector<std::unique_ptr<StandIn>> pairs_;
    std::vector<std::filesystem::path> recus_;   // what each peer receives
    std::vector<std::uintmax_t> marques_;

private:
    void suivre(std::size_t i, std::chrono::milliseconds delai) { recus_[i] = pairs_[i]->dernier_recu(recus_[i], delai); }
};

// A wide-band caller's tone above what a narrow-band (PCMU) caller's codec carries does not fold
// back into that caller's band: where it would land (8 kHz less the tone) it is at least 40 dB
// below a control tone that another wide-band caller sends.
TEST_F(ConferenceReelle, UnAiguNeSeReplieDansLaBandeDUnAppelEtroit) {
    // Apart from the room's 440 Hz and from any low product of the two with the control.
    constexpr int TEMOIN = 1100;
    for (const int aigu : {5000, 6500}) ASSERT_NO_FATAL_FAILURE(joindre(aigu, OPUS));
    ASSERT_NO_FATAL_FAILURE(joindre(TEMOIN, OPUS));
    ASSERT_NO_FATAL_FAILURE(joindre(0, "PCMU"));
    ASSERT_NO_FATAL_FAILURE(reunir());
    const std::size_t etroit = pairs_.size() - 1;
    const auto extrait = entendu(etroit, {TEMOIN}, 0.1, 0.5);
    ASSERT_TRUE(extrait) << "le témoin n'arrive pas dans " << recus_[etroit];
    EXPECT_EQ(extrait->frequence, 8000u);
    const auto forces = faux::forces_recentes(recus_[etroit], {TEMOIN, 8000.0 - 5000, 8000.0 - 6500}, 0.5, marques_[etroit]);
    ASSERT_TRUE(forces);
    for (std::size_t i = 1; i < forces->size(); ++i)
        EXPECT_LT(forces->at(i), forces->at(0) / 100) << "repli à " << i << " : " << forces->at(i) << " pour "
                                                     << forces->at(0) << " du témoin";
}

// At the limit of open calls, each peer hears the room and the three other peers, each sending
// a tone at half of full scale: what it receives is never clipped, and every voice stays well
// heard. Clipped: a sample within 2.5 % of full scale, where a G.711 codec's loudest codes lie
// (the next ones down are 5 % lower). With narrow-band calls, and with wide-band ones.
class ConferenceALaLimite : public ConferenceReelle, public ::testing::WithParamInterface<std::string> {};

TEST_P(ConferenceALaLimite, RienNeSature) {
    const double tonalites[APPELS_MAX] = {600, 900, 1300, 1700};
    for (const double t : tonalites) ASSERT_NO_FATAL_FAILURE(joindre(static_cast<int>(t), GetParam()));
    ASSERT_NO_FATAL_FAILURE(reunir());
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
        std::vector<double> entendues{440};
        for (std::size_t j = 0; j < pairs_.size(); ++j)
            if (j != i) entendues.push_back(tonalites[j]);
        const auto extrait = entendu(i, entendues, 0.1, 1.0);
        ASSERT_TRUE(extrait) << i << " n'entend pas les autres dans " << recus_[i];
        const auto saturees = std::count_if(extrait->echantillons.begin(), extrait->echantillons.end(),
                                            [](std::int16_t e) { return std::abs(e) >= 32000; });
        EXPECT_EQ(saturees, 0) << i << " : sur " << extrait->echantillons.size() << " dans " << recus_[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, ConferenceALaLimite, ::testing::Values("PCMA", OPUS),
                         [](const auto& codecs) { return codecs.param == OPUS ? std::string("opus") : codecs.param; });

}  // namespace
}  // namespace quorlin::relais
