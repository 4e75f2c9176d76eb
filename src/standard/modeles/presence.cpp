/*
 * Turns the relay's presence JSON into a `Presence`, and a `Presence` back into JSON for the page.
 * `lire_presence` parses the body and hands the root to a single `Lecture`, whose readers descend
 * object by object. A refused value makes its reader return false, and each caller passes that
 * false straight up, so the message recorded at the point of the fault is the one returned. State
 * labels are filled in only after the whole feed has been read. Absent members keep the defaults
 * of their struct and unknown names are skipped, while the writers put out every member, with null
 * for an empty optional.
 */
#include "standard/modeles/presence.hpp"

#include "commun/texte.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <utility>

namespace quorlin::standard::modeles::presence {
namespace {

namespace json = commun::json;

// Reads the members of one object of the feed. The strict parser has already refused a member
// given twice; every reader here refuses a value of another type, null included unless the member
// is optional. The first fault is kept and ends the reading.
class Lecture {
public:
    bool echoue() const { return erreur_.has_value(); }
    std::string erreur() const { return erreur_.value_or(""); }

    // Returns false in every case, so that a reader can record the fault and fail in one
    // statement. With `cle` "ton" and `attendu` "texte ou null" the message is "`ton` : texte ou
    // null attendu".
    bool refuser(std::string_view cle, std::string_view attendu) {
        if (!erreur_) erreur_ = fmt::format("`{}` : {} attendu", cle, attendu);
        return false;
    }

    bool texte(const Valeur& v, std::string_view cle, std::string& sortie) {
        if (!v.is_string()) return refuser(cle, "texte");
        sortie = v.get<std::string>();
        return true;
    }
    // Null and an absent member end up the same, as an empty optional; an empty text stays
    // distinct from both.
    bool texte_optionnel(const Valeur& v, std::string_view cle, std::optional<std::string>& sortie) {
        if (v.is_null()) {
            sortie.reset();
            return true;
        }
        if (!v.is_string()) return refuser(cle, "texte ou null");
        sortie = v.get<std::string>();
        return true;
    }
    bool drapeau(const Valeur& v, std::string_view cle, bool& sortie) {
        if (!v.is_boolean()) return refuser(cle, "booléen");
        sortie = v.get<bool>();
        return true;
    }
    // One entry of another type refuses the whole list, and the message names the list, not the
    // position. `sortie` may then hold the entries before the bad one, which does no harm as
    // `lire_presence` drops the whole `Presence` on a fault.
    bool textes(const Valeur& v, std::string_view cle, std::vector<std::string>& sortie) {
        if (!v.is_array()) return refuser(cle, "liste de textes");
        sortie.clear();
        for (const auto& e : v) {
            if (!e.is_string()) return refuser(cle, "liste de textes");
            sortie.push_back(e.get<std::string>());
        }
        return true;
    }
    // Accepts only a number held as unsigned, so -1 and 3.0 are refused like a text would be. The
    // upper bound comes from the type of the destination: for the `std::uint8_t` of a parking
    // place, 255 is read and 256 is refused with "entier de 0 à 255".
    template <class T>
    bool entier(const Valeur& v, std::string_view cle, T& sortie) {
        if (v.is_number_unsigned()) {
            const auto n = v.get<std::uint64_t>();
            // Compared in 64 bits before the cast; once narrowed to 8 bits, 256 would have become
            // 0 and passed.
            if (n <= std::numeric_limits<T>::max()) {
                sortie = static_cast<T>(n);
                return true;
            }
        }
        return refuser(cle, fmt::format("entier de 0 à {}", std::numeric_limits<T>::max()));
    }
    bool objet(const Valeur& v, std::string_view cle) {
        if (!v.is_object()) return refuser(cle, "objet");
        return true;
    }
    // Reads an array by giving each entry to `lire_un`, which must have called `refuser` itself
    // before it returns false, since nothing is recorded here for a bad entry. Null is refused: an
    // empty list has to come as [].
    template <class T, class F>
    bool liste(const Valeur& v, std::string_view cle, std::vector<T>& sortie, F lire_un) {
        if (!v.is_array()) return refuser(cle, "liste");
        sortie.clear();
        for (const auto& e : v) {
            // Built anew for each entry, so a member absent from one entry takes its default and
            // not the value of the entry before.
            T un;
            if (!lire_un(e, un)) return false;
            sortie.push_back(std::move(un));
        }
        return true;
    }

    // The status members; true when `cle` is one of them (read or refused).
    bool statut(const std::string& cle, const Valeur& v, StatutPresence& s, bool& traite) {
        // Set before the tests so that a refused status member also counts as handled. The return
        // value says whether the reading may go on, `traite` whether the name was a status member,
        // and the caller has to look at both.
        traite = true;
        if (cle == "statut") return texte_optionnel(v, cle, s.statut);
        if (cle == "ton") return texte_optionnel(v, cle, s.ton);
        if (cle == "note") return texte_optionnel(v, cle, s.note);
        if (cle == "jusqua") return texte_optionnel(v, cle, s.jusqua);
        if (cle == "silencieux") return drapeau(v, cle, s.silencieux);
        if (cle == "auto") return drapeau(v, cle, s.automatique);
        if (cle == "avertissement") return texte_optionnel(v, cle, s.avertissement);
        // An unknown name is no fault here: true with `traite` false lets the caller try the name
        // against its own members.
        traite = false;
        return true;
    }

    // Null empties the optional. An object is first read into a local, so `sortie` changes only
    // once every known member has been accepted; other names are skipped.
    bool occupant(const Valeur& v, std::string_view cle, std::optional<OccupantRef>& sortie) {
        if (v.is_null()) {
            sortie.reset();
            return true;
        }
        if (!objet(v, cle)) return false;
        OccupantRef o;
        for (const auto& [k, m] : v.items()) {
            if (k == "id" && !texte(m, k, o.id)) return false;
            if (k == "nom" && !texte_optionnel(m, k, o.nom)) return false;
        }
        sortie = std::move(o);
        return true;
    }

    // Reads one station, both for the entries of `postes` and for `moi`. No member is required: an
    // empty object gives a station with an empty `id` and every other field at its default.
    bool poste(const Valeur& v, PresencePoste& p) {
        if (!objet(v, "postes")) return false;
        // Remembers that an identifier was seen under either name. The parser cannot catch this
        // pair, as "id" and "poste" are two different names to it; {"id":"12","poste":"12"} is
        // refused even though the values agree.
        bool identifiant = false;
        for (const auto& [cle, m] : v.items()) {
            bool traite = false;
            // The result must be tested before `traite`: after a refusal `traite` is true as well,
            // and continuing on it alone would skip over the fault.
            if (!statut(cle, m, p.statut, traite)) return false;
            if (traite) continue;
            if (cle == "id" || cle == "poste") {
                // "poste" names the same member: giving both is a member given twice.
                if (identifiant) return refuser(cle, "un seul identifiant");
                identifiant = true;
                if (!texte(m, cle, p.id)) return false;
            } else if (cle == "libelle") {
                if (!texte(m, cle, p.libelle)) return false;
            } else if (cle == "agences") {
                if (!textes(m, cle, p.agences)) return false;
            } else if (cle == "secretariat") {
                if (!textes(m, cle, p.secretariat)) return false;
            } else if (cle == "etat") {
                if (!texte(m, cle, p.etat)) return false;
            } else if (cle == "libelleEtat") {
                if (!texte(m, cle, p.libelleEtat)) return false;
            } else if (cle == "manuel") {
                if (!texte_optionnel(m, cle, p.manuel)) return false;
            } else if (cle == "occupant") {
                if (!occupant(m, cle, p.occupant)) return false;
            } else if (cle == "libelleOccupant") {
                if (!texte_optionnel(m, cle, p.libelleOccupant)) return false;
            } else if (cle == "membre") {
                if (!texte_optionnel(m, cle, p.membre)) return false;
            } else if (cle == "nomMembre") {
                if (!texte_optionnel(m, cle, p.nomMembre)) return false;
            }
        }
        return true;
    }

    // Here "poste" is a nullable member of its own, not a second name for "id" as it is in a
    // station. `libelleEtat` may also be null, and `completer_libelles` does not touch it, so a
    // member's label stays as the feed gave it.
    bool membre(const Valeur& v, MembrePresence& p) {
        if (!objet(v, "membres")) return false;
        for (const auto& [cle, m] : v.items()) {
            bool traite = false;
            if (!statut(cle, m, p.statut, traite)) return false;
            if (traite) continue;
            if (cle == "id" && !texte(m, cle, p.id)) return false;
            if (cle == "poste" && !texte_optionnel(m, cle, p.poste)) return false;
            if (cle == "libelle" && !texte(m, cle, p.libelle)) return false;
            if (cle == "libelleEtat" && !texte_optionnel(m, cle, p.libelleEtat)) return false;
            if (cle == "agences" && !textes(m, cle, p.agences)) return false;
        }
        return true;
    }

    // The tests need no `else`: a name equals one literal at most, and the `&&` calls the reader
    // only for that name. The same pattern serves the other small objects below.
    bool secretariat(const Valeur& v, SecretariatPresence& s) {
        if (!objet(v, "secretariats")) return false;
        for (const auto& [cle, m] : v.items()) {
            if (cle == "libelle" && !texte(m, cle, s.libelle)) return false;
            if (cle == "etablissement" && !texte(m, cle, s.etablissement)) return false;
            if (cle == "postes" && !textes(m, cle, s.postes)) return false;
            if (cle == "membres" && !textes(m, cle, s.membres)) return false;
            if (cle == "regle" && !drapeau(m, cle, s.regle)) return false;
        }
        return true;
    }

    // `ton` is a required text type here, so null is refused, whereas the `ton` of a station's or
    // a member's status may be null.
    bool choix(const Valeur& v, StatutChoix& s) {
        if (!objet(v, "statuts")) return false;
        for (const auto& [cle, m] : v.items()) {
            if (cle == "code" && !texte(m, cle, s.code)) return false;
            if (cle == "libelle" && !texte(m, cle, s.libelle)) return false;
            if (cle == "ton" && !texte(m, cle, s.ton)) return false;
            if (cle == "silencieux" && !drapeau(m, cle, s.silencieux)) return false;
        }
        return true;
    }

    bool place(const Valeur& v, PlaceParcage& p) {
        if (!objet(v, "places")) return false;
        for (const auto& [cle, m] : v.items()) {
            if (cle == "etablissement" && !texte(m, cle, p.etablissement)) return false;
            // The range follows from the field's type, `std::uint8_t`; a number above 255 refuses
            // the whole feed, not just this place.
            if (cle == "place" && !entier(m, cle, p.place)) return false;
            if (cle == "libelle" && !texte(m, cle, p.libelle)) return false;
            if (cle == "depuis" && !texte_optionnel(m, cle, p.depuis)) return false;
            if (cle == "appelant" && !texte_optionnel(m, cle, p.appelant)) return false;
            if (cle == "parPoste" && !texte_optionnel(m, cle, p.parPoste)) return false;
            if (cle == "rappel" && !drapeau(m, cle, p.rappel)) return false;
        }
        return true;
    }

    // Both members are plain texts: either may be absent and then stays empty, but null is
    // refused.
    bool agence(const Valeur& v, AgencePresence& a) {
        if (!objet(v, "agences")) return false;
        for (const auto& [cle, m] : v.items()) {
            if (cle == "id" && !texte(m, cle, a.id)) return false;
            if (cle == "nom" && !texte(m, cle, a.nom)) return false;
        }
        return true;
    }

    // Reads the root object, in whatever order its members come. {} is accepted and gives an empty
    // `Presence`. Null is allowed for `organisation`, `moi` and `nox` only; a null list or a null
    // `libelles` is a fault.
    bool presence(const Valeur& v, Presence& p) {
        if (!objet(v, "présence")) return false;
        // The lambdas capture `this` so that a fault deep inside a list lands in the same
        // `erreur_` that `lire_presence` reads.
        const auto lire_poste = [this](const Valeur& e, PresencePoste& un) { return poste(e, un); };
        for (const auto& [cle, m] : v.items()) {
            if (cle == "organisation") {
                if (!texte_optionnel(m, cle, p.organisation)) return false;
            } else if (cle == "organisations") {
                if (!textes(m, cle, p.organisations)) return false;
            } else if (cle == "moi") {
                if (m.is_null()) {
                    p.moi.reset();
                    continue;
                }
                // Read into a local and moved in afterwards, so `p.moi` never holds a half-read
                // station.
                PresencePoste moi;
                if (!poste(m, moi)) return false;
                p.moi = std::move(moi);
            } else if (cle == "agences") {
                if (!liste(m, cle, p.agences, [this](const Valeur& e, AgencePresence& a) { return agence(e, a); }))
                    return false;
            } else if (cle == "postes") {
                if (!liste(m, cle, p.postes, lire_poste)) return false;
            } else if (cle == "libelles") {
                if (!objet(m, cle)) return false;
                // Each key is a state code and each value its label, so the names are free and
                // none is skipped. A label that is not a text is reported under "libelles", not
                // under its own key.
                for (const auto& [k, l] : m.items())
                    if (!texte(l, cle, p.libelles[k])) return false;
            } else if (cle == "membres") {
                if (!liste(m, cle, p.membres, [this](const Valeur& e, MembrePresence& a) { return membre(e, a); }))
                    return false;
            } else if (cle == "secretariats") {
                if (!liste(m, cle, p.secretariats,
                           [this](const Valeur& e, SecretariatPresence& a) { return secretariat(e, a); }))
                    return false;
            } else if (cle == "statuts") {
                if (!liste(m, cle, p.statuts, [this](const Valeur& e, StatutChoix& a) { return choix(e, a); }))
                    return false;
            } else if (cle == "places") {
                if (!liste(m, cle, p.places, [this](const Valeur& e, PlaceParcage& a) { return place(e, a); }))
                    return false;
            } else if (cle == "nox") {
                if (m.is_null()) {
                    p.nox.reset();
                    continue;
                }
                if (!objet(m, cle)) return false;
                // An object without "appelsEnCours" still gives a `NoxPresence`, with the counter
                // at 0; only null or an absent "nox" leaves the optional empty.
                NoxPresence nox;
                for (const auto& [k, n] : m.items())
                    if (k == "appelsEnCours" && !entier(n, k, nox.appelsEnCours)) return false;
                p.nox = nox;
            }
        }
        return true;
    }

private:
    // Empty until the first refusal and never cleared, so a `Lecture` serves for one reading only.
    std::optional<std::string> erreur_;
};

// Writes an explicit null so that the member is still present in the page's object when there is
// no value.
Valeur texte_ou_nul(const std::optional<std::string>& texte) { return texte ? Valeur(*texte) : Valeur(nullptr); }

// Starting from `Valeur::array()` makes an empty list come out as [] and not as null, which the
// reader's `textes` would refuse.
Valeur textes(const std::vector<std::string>& liste) {
    Valeur tableau = Valeur::array();
    for (const auto& t : liste) tableau.push_back(t);
    return tableau;
}

// A label of spaces only counts as blank because the test is made on the trimmed text; a label
// that has content is kept untrimmed. With `etat` "en_soin", `libelleEtat` "  " and a `libelles`
// entry "en_soin" → "En soin", the station gets "En soin". Without that entry the spaces are
// replaced by the empty text.
void completer(PresencePoste& poste, const std::map<std::string, std::string>& libelles) {
    if (!commun::texte::rogner(poste.libelleEtat).empty()) return;
    const auto trouve = libelles.find(poste.etat);
    poste.libelleEtat = trouve == libelles.end() ? std::string() : trouve->second;
}

}  // namespace

// Syntax faults come from the parser and faults of type or range from `Lecture`; both return as an
// error text, and no partly read `Presence` ever leaves this function.
commun::Resultat<Presence> lire_presence(std::string_view corps) {
    auto valeur = json::analyser(corps);
    if (!valeur) return commun::erreur(valeur.erreur().texte());
    Lecture lecture;
    Presence presence;
    if (!lecture.presence(*valeur, presence)) return commun::erreur(lecture.erreur());
    // Has to wait for the end of the reading: a station may be read before "libelles", and
    // completing it on the spot would then find no label.
    completer_libelles(presence);
    return presence;
}

// `moi` is a separate copy of a station, not a reference into `postes`, so it needs its own pass.
// Running this again changes nothing as long as `libelles` stays the same.
void completer_libelles(Presence& presence) {
    for (auto& poste : presence.postes) completer(poste, presence.libelles);
    if (presence.moi) completer(*presence.moi, presence.libelles);
}

// A date that cannot be read counts as having no end, so a malformed text never makes something
// expire.
bool est_expire(const std::optional<std::string>& date, commun::temps::Instant maintenant) {
    if (!date) return false;
    const auto lue = commun::temps::lire_rfc3339(*date);
    if (!lue) return false;
    // The margin brings the expiry forward: a date of 10:00:30 is expired from 10:00:00 on, that
    // instant included, and not yet at 09:59:59.
    return *lue - std::chrono::seconds(30) <= maintenant;
}

// Checks the form of the code only, not that the office offers it in `statuts`. "en_soin" passes;
// "En_soin", "en-soin" and any accented letter fail, as the test goes byte by byte over ASCII
// ranges.
bool est_etat_presence_valide(std::string_view code) {
    // The two named codes are well formed and would pass the character test below, so they have to
    // be excluded by name.
    if (code.empty() || code.size() > 32 || code == "hors_ligne" || code == "en_appel") return false;
    for (const char c : code)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// Adds to the caller's object and leaves its other members alone, because the reader also expects
// the status members directly in the station or the member, not in an object of their own.
void serialiser_statut_presence(Valeur& objet, const StatutPresence& statut) {
    objet["statut"] = texte_ou_nul(statut.statut);
    objet["ton"] = texte_ou_nul(statut.ton);
    objet["note"] = texte_ou_nul(statut.note);
    objet["jusqua"] = texte_ou_nul(statut.jusqua);
    objet["silencieux"] = statut.silencieux;
    // `auto` is a C++ keyword, hence a field name that differs from the JSON name.
    objet["auto"] = statut.automatique;
    objet["avertissement"] = texte_ou_nul(statut.avertissement);
}

// The identifier always goes out as "id", even when the feed gave it as "poste". The status
// members are written between "manuel" and "occupant"; the order of these statements is the member
// order of the page's form, so keep it when adding one.
Valeur serialiser_postes_presence(const PresencePoste& poste) {
    Valeur objet = Valeur::object();
    objet["id"] = poste.id;
    objet["libelle"] = poste.libelle;
    objet["agences"] = textes(poste.agences);
    objet["secretariat"] = textes(poste.secretariat);
    objet["etat"] = poste.etat;
    objet["libelleEtat"] = poste.libelleEtat;
    objet["manuel"] = texte_ou_nul(poste.manuel);
    serialiser_statut_presence(objet, poste.statut);
    messages::ecrire_reference_occupant(objet, "occupant", poste.occupant);
    objet["libelleOccupant"] = texte_ou_nul(poste.libelleOccupant);
    objet["membre"] = texte_ou_nul(poste.membre);
    objet["nomMembre"] = texte_ou_nul(poste.nomMembre);
    return objet;
}

// Replaces "statuts" in `objet` with a full list; with no statuses the page gets [] and not a
// missing member.
void serialiser_statuts(Valeur& objet, const std::vector<StatutChoix>& statuts) {
    Valeur liste = Valeur::array();
    for (const auto& s : statuts) {
        Valeur un = Valeur::object();
        un["code"] = s.code;
        un["libelle"] = s.libelle;
        un["ton"] = s.ton;
        un["silencieux"] = s.silencieux;
        liste.push_back(std::move(un));
    }
    objet["statuts"] = std::move(liste);
}

// Same shape as the statuses: the three optional texts go out as null when empty, and the order of
// the places is kept.
void serialiser_places(Valeur& objet, const std::vector<PlaceParcage>& places) {
    Valeur liste = Valeur::array();
    for (const auto& p : places) {
        Valeur un = Valeur::object();
        un["etablissement"] = p.etablissement;
        un["place"] = p.place;
        un["libelle"] = p.libelle;
        un["depuis"] = texte_ou_nul(p.depuis);
        un["parPoste"] = texte_ou_nul(p.parPoste);
        un["appelant"] = texte_ou_nul(p.appelant);
        un["rappel"] = p.rappel;
        liste.push_back(std::move(un));
    }
    objet["places"] = std::move(liste);
}

void serialiser_nox_presence(Valeur& objet, const std::optional<NoxPresence>& nox) {
    // The double braces matter: the inner pair is read as a name and its value, which makes an
    // object, whereas a single pair would give an array of two entries. Null tells the page there
    // is no counter, which differs from a counter at 0.
    objet["nox"] = nox ? Valeur{{"appelsEnCours", nox->appelsEnCours}} : Valeur(nullptr);
}

// Writes the labels as they stand and completes nothing, so a `Presence` built or changed
// elsewhere must first go through `completer_libelles`.
Valeur serialiser_presence(const Presence& presence) {
    Valeur objet = Valeur::object();
    objet["organisation"] = texte_ou_nul(presence.organisation);
    objet["organisations"] = textes(presence.organisations);
    objet["moi"] = presence.moi ? serialiser_postes_presence(*presence.moi) : Valeur(nullptr);
    Valeur agences = Valeur::array();
    for (const auto& a : presence.agences) agences.push_back(Valeur{{"id", a.id}, {"nom", a.nom}});
    objet["agences"] = std::move(agences);
    Valeur postes = Valeur::array();
    for (const auto& p : presence.postes) postes.push_back(serialiser_postes_presence(p));
    objet["postes"] = std::move(postes);
    // Created as an object so that an empty map gives {} and not null.
    Valeur libelles = Valeur::object();
    for (const auto& [cle, libelle] : presence.libelles) libelles.emplace(cle, libelle);
    objet["libelles"] = std::move(libelles);
    Valeur membres = Valeur::array();
    for (const auto& m : presence.membres) {
        Valeur un = Valeur::object();
        un["id"] = m.id;
        un["libelle"] = m.libelle;
        un["agences"] = textes(m.agences);
        un["poste"] = texte_ou_nul(m.poste);
        un["libelleEtat"] = texte_ou_nul(m.libelleEtat);
        // In a member the status members come last, unlike in a station, where they stand in the
        // middle.
        serialiser_statut_presence(un, m.statut);
        membres.push_back(std::move(un));
    }
    objet["membres"] = std::move(membres);
    Valeur secretariats = Valeur::array();
    for (const auto& s : presence.secretariats) {
        Valeur un = Valeur::object();
        un["etablissement"] = s.etablissement;
        un["libelle"] = s.libelle;
        un["postes"] = textes(s.postes);
        un["membres"] = textes(s.membres);
        un["regle"] = s.regle;
        secretariats.push_back(std::move(un));
    }
    objet["secretariats"] = std::move(secretariats);
    serialiser_statuts(objet, presence.statuts);
    serialiser_places(objet, presence.places);
    serialiser_nox_presence(objet, presence.nox);
    return objet;
}

}  // namespace quorlin::standard::modeles::presence
