/*
 * Turns the engine's text statistics into a call's loss, jitter, round-trip time and grade. A
 * reply is awaited without a lock, parsed, then applied to its call under the main lock. The
 * counters are running totals, so each reading is compared with the previous one kept on the call,
 * and the first one yields no figures.
 */
#include "coeur/qualite.hpp"

#include "coeur/etat_interface.hpp"
#include "commun/texte.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace quorlin::coeur::qualite {
namespace {

using appel::Appel;
using appel::QualiteAppel;

// How long the engine's own RTCP figures stay in force over a reading of ours.
constexpr auto RTCP_EN_VIGUEUR = std::chrono::seconds(6);

std::vector<std::string_view> lignes_rognees(std::string_view texte) {
    std::vector<std::string_view> lignes;
    // The bound is inclusive, so an empty text still gives one empty line, and so does whatever
    // follows a final line break.
    for (std::size_t debut = 0; debut <= texte.size();) {
        const auto fin = std::min(texte.find('\n', debut), texte.size());
        lignes.push_back(commun::texte::rogner(texte.substr(debut, fin - debut)));
        debut = fin + 1;
    }
    return lignes;
}

}  // namespace

std::optional<double> lire_valeur_statistique(std::string_view ligne, std::string_view cle) {
    const auto position = ligne.find(cle);
    if (position == std::string_view::npos) return std::nullopt;
    const auto reste = ligne.substr(position + cle.size());
    std::size_t longueur = 0;
    while (longueur < reste.size() &&
           ((reste[longueur] >= '0' && reste[longueur] <= '9') || reste[longueur] == '-' || reste[longueur] == '.'))
        ++longueur;
    if (longueur == 0) return std::nullopt;
    double valeur = 0;
    const auto lu = std::from_chars(reste.data(), reste.data() + longueur, valeur, std::chars_format::fixed);
    // The whole run must be read: "1.2.3" stops after "1.2" and is refused rather than cut short.
    if (lu.ec != std::errc() || lu.ptr != reste.data() + longueur || !std::isfinite(valeur)) return std::nullopt;
    return valeur;
}

std::optional<Statistiques> lire_statistiques(std::string_view texte) {
    const auto lignes = lignes_rognees(texte);
    const auto membre = std::find_if(lignes.begin(), lignes.end(), [](auto l) { return l.starts_with("member "); });
    if (membre == lignes.end()) return std::nullopt;
    // The received count is on the line after the member line. When there is none, the empty view
    // holds no key and the whole reading is refused.
    const std::string_view suivante = membre + 1 != lignes.end() ? *(membre + 1) : std::string_view{};
    const auto perdus = lire_valeur_statistique(*membre, "lost=");
    const auto gigue = lire_valeur_statistique(*membre, "Jitter=");
    const auto recus = lire_valeur_statistique(suivante, "rcvd=");
    if (!perdus || !gigue || !recus) return std::nullopt;
    Statistiques lues{.perdus = *perdus, .gigue = *gigue, .rtt = lire_valeur_statistique(*membre, "RTT=").value_or(0),
                      .recus = *recus, .seqPut = std::nullopt};
    const auto seq = std::find_if(lignes.begin(), lignes.end(), [](auto l) { return l.starts_with("seq_put="); });
    if (seq != lignes.end()) lues.seqPut = lire_valeur_statistique(*seq, "seq_put=");
    return lues;
}

QualiteAppel noter_qualite(const appel::Mesures& m) {
    // One figure at its threshold is enough, and the worst grade is tested first: a loss of 1.5
    // with low jitter and RTT gives Moyenne.
    if (m.rtt >= 500 || m.perte >= 5 || m.gigue >= 60) return QualiteAppel::Mauvaise;
    if (m.gigue >= 30 || m.perte >= 1.5 || m.rtt >= 250) return QualiteAppel::Moyenne;
    return QualiteAppel::Bonne;
}

void appliquer_releve(Appel& a, const Statistiques& lues, commun::temps::Instant maintenant) {
    const appel::ReleveAudio nouveau{std::max(lues.perdus, 0.0), lues.recus, lues.seqPut};
    // Stored before any return, so that the next interval starts from this reading even when this
    // one yields no figures.
    const auto precedent = std::exchange(a.dernierReleveAudio, nouveau);
    a.dernierReleveLe = maintenant;
    if (!precedent) {
        if (!a.silenceDepuis) a.silenceDepuis = maintenant;
        return;
    }
    const double recus = std::max(nouveau.recus - precedent->recus, 0.0);
    // Done before the RTCP test below, so that silence is tracked even while the engine's own
    // figures hold.
    if (recus > 0) a.silenceDepuis = maintenant;
    // derniereMesure is not set here, so figures computed from our readings never hold back the
    // next one.
    if (a.derniereMesure && maintenant - *a.derniereMesure < RTCP_EN_VIGUEUR) return;

    double attendus = 0;
    double perdus = 0;
    if (precedent->seqPut && nouveau.seqPut) {
        // The sequence number wraps at 65536: from 65530 to 20 the difference is -65510, corrected
        // to 26 expected packets. With 24 received, 2 are lost, which gives 7.7 % below.
        attendus = std::fmod(*nouveau.seqPut - *precedent->seqPut, 65536.0);
        if (attendus < 0) attendus += 65536.0;
        perdus = std::max(attendus - recus, 0.0);
    } else {
        perdus = std::max(nouveau.perdus - precedent->perdus, 0.0);
        attendus = perdus + recus;
    }
    // An interval where nothing was expected keeps the previous figures and grade. If 50 were
    // expected and none came, it goes on and counts as 100 % loss.
    if (attendus <= 0 || (recus <= 0 && perdus <= 0)) return;

    const double perte = std::min(std::round(perdus * 1000 / attendus), 1000.0) / 10;
    // A reading without RTT keeps the last known one, since a 0 would pass for an excellent delay.
    const double rtt = lues.rtt > 0 ? lues.rtt : (a.mesures ? a.mesures->rtt : 0.0);
    a.mesures = appel::Mesures{perte, lues.gigue, rtt};
    a.qualite = noter_qualite(*a.mesures);
}

void sonder_qualite_appel(std::string id_moteur, moteur::commandes::ReponseMoteur reponse,
                          const std::shared_ptr<coeur::Coeur>& coeur) {
    auto recue = reponse.attendre_pour(DELAI_STATISTIQUES);
    if (!recue || !*recue) return;
    const auto lues = lire_statistiques(recue->valeur());
    if (!lues) return;
    {
        std::lock_guard verrou(coeur->verrou);
        // The call is looked up only after the wait, as it may have gone meanwhile; then nothing
        // is applied, but the state is still published.
        if (auto* a = appel::trouver_appel_moteur(coeur->etat.appels, id_moteur))
            appliquer_releve(*a, *lues, commun::temps::maintenant());
    }
    etat_interface::publier_etat(*coeur);
}

}  // namespace quorlin::coeur::qualite
