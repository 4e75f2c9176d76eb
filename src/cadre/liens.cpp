/*
 * Turns a text handed over from outside into a typed link and acts on it. lire_lien screens the
 * text, then picks a reader by scheme, and the result owns its strings, so nothing in it points
 * back to the argument. traiter_lien passes that result through the application's AntiDoublon,
 * shows the window, and leaves a token or number in LiensEnAttente before emitting the matching
 * event. The repeat guard and the waiting slots each have their own mutex.
 */
#include "cadre/liens.hpp"

#include "cadre/application.hpp"
#include "cadre/pont.hpp"
#include "coeur/numero.hpp"
#include "commun/json.hpp"
#include "commun/texte.hpp"
#include "commun/url.hpp"

#include <algorithm>

namespace quorlin::cadre::liens {
namespace {

namespace texte = commun::texte;
using coeur::numero::chiffres_composables;

// Only a is folded, so b must be given in lower case: "HTTPS" equals "https", but a b holding A to
// Z matches nothing.
bool est_ascii_minuscule_egal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x) == y;
           });
}

// Folds A to Z by hand, independent of the locale; bytes outside that range, UTF-8 sequences
// included, stay as they are.
std::string en_minuscules(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

// The result is a view into the caller's text, which must outlive it.
std::string_view sans_barres_debut(std::string_view s) {
    while (s.starts_with('/')) s.remove_prefix(1);
    return s;
}
std::string_view sans_barres_fin(std::string_view s) {
    while (s.ends_with('/')) s.remove_suffix(1);
    return s;
}

// Matches the exact lower-case words that nom_genre writes. lire_lien folds the scheme alone, so
// "quorlin:Message" is not recognised as a kind.
std::optional<GenreLien> genre_de(std::string_view nom) {
    if (nom == "invitation") return GenreLien::Invitation;
    if (nom == "message") return GenreLien::Message;
    if (nom == "groupe") return GenreLien::Groupe;
    return std::nullopt;
}

// lire_caractere moves position past each character it reads, which is why the loop has no step of
// its own.
bool controle_hors_tabulation(std::string_view texte) {
    for (std::size_t position = 0; position < texte.size();) {
        const char32_t c = texte::lire_caractere(texte, position);
        if (c != U'\t' && texte::est_controle(c)) return true;
    }
    return false;
}

// The product site's web form: https://[www.]site/{i|m|g}/{jeton}[/].
std::optional<LienEntrant> lire_lien_web(std::string_view lien) {
    auto url = commun::url::analyser_url(lien);
    if (!url || url->schema != "https" || url->port) return std::nullopt;
    if (url->hote != HOTE_SITE && url->hote != "www." + std::string(HOTE_SITE)) return std::nullopt;
    // "/i/JETON/" becomes "i/JETON", then splits at the first slash into the letter "i" and the
    // token. A path with no slash left, such as "/i/", is refused.
    const std::string_view chemin = sans_barres_fin(sans_barres_debut(url->chemin));
    const auto barre = chemin.find('/');
    if (barre == std::string_view::npos) return std::nullopt;
    const std::string_view lettre = chemin.substr(0, barre);
    std::optional<GenreLien> genre;
    if (lettre == "i") genre = GenreLien::Invitation;
    if (lettre == "m") genre = GenreLien::Message;
    if (lettre == "g") genre = GenreLien::Groupe;
    if (!genre) return std::nullopt;
    const std::string_view reste = chemin.substr(barre + 1);
    // One segment may follow the letter: "i/JETON/autre" is refused rather than cut.
    if (reste.find('/') != std::string_view::npos) return std::nullopt;
    auto jeton = valider_jeton_lien(reste);
    if (!jeton) return std::nullopt;
    return LienV2{*genre, std::move(*jeton)};
}

// An address on any host is offered like any other link: the page shows it and the user
// confirms before anything is dialled.
std::optional<LienEntrant> lire_lien_sip(std::string_view reste) {
    // Parameters and headers are cut first: "1234@hote;transport=tcp" leaves "1234@hote". Without
    // an "@", arobase is npos and the whole address counts as the user part.
    const std::string_view adresse = reste.substr(0, reste.find_first_of(";?"));
    const auto arobase = adresse.find('@');
    const std::string_view utilisateur = adresse.substr(0, arobase);
    if (auto n = chiffres_composables(utilisateur)) {
        // These decide whether the user part really is a number. visibles counts what is not white
        // space, and seulement_numero stays true while there are only digits and the usual number
        // punctuation.
        std::size_t visibles = 0;
        bool seulement_numero = true;
        for (std::size_t i = 0; i < utilisateur.size();) {
            const char32_t c = texte::lire_caractere(utilisateur, i);
            if (!texte::est_espace(c)) ++visibles;
            if (!((c >= U'0' && c <= U'9') || std::u32string_view(U"+*# .-()").find(c) != std::u32string_view::npos))
                seulement_numero = false;
        }
        // Equal sizes mean that only white space was dropped. In "12-34" the dash makes visibles 5
        // against 4 digits, but seulement_numero still lets it through. The host is left out of
        // the result. A name that merely contains digits fails both tests and falls through to the
        // address form.
        if (n->size() == visibles || seulement_numero) return Appeler{std::move(*n)};
    }
    if (arobase != std::string_view::npos && adresse.find_first_of("<>\" \t") == std::string_view::npos)
        return Appeler{"sip:" + std::string(adresse)};
    return std::nullopt;
}

// The order of the tests decides: a path naming a kind needs a valid token, then "numero=" counts
// whatever the path is, and last the path itself is tried as a number.
std::optional<LienEntrant> lire_lien_quorlin(std::string_view reste) {
    const auto question = reste.find('?');
    const std::string_view chemin = sans_barres_fin(reste.substr(0, question));
    const std::string_view requete = question == std::string_view::npos ? std::string_view{} : reste.substr(question + 1);
    // Splits on "&": "a=1&b=2" gives "a=1", then debut moves to 4 and gives "b=2". An empty query
    // gives one empty element, which matches no prefix.
    std::vector<std::string_view> elements;
    for (std::size_t debut = 0;;) {
        const auto et = requete.find('&', debut);
        elements.push_back(requete.substr(debut, et == std::string_view::npos ? std::string_view::npos : et - debut));
        if (et == std::string_view::npos) break;
        debut = et + 1;
    }
    // The first matching element wins; later duplicates are ignored.
    auto premier = [&](std::string_view prefixe) -> std::optional<std::string_view> {
        for (auto e : elements)
            if (e.starts_with(prefixe)) return e.substr(prefixe.size());
        return std::nullopt;
    };
    if (auto genre = genre_de(chemin)) {
        auto valeur = premier("jeton=");
        if (!valeur) return std::nullopt;
        auto jeton = valider_jeton_lien(*valeur);
        if (!jeton) return std::nullopt;
        return LienV2{*genre, std::move(*jeton)};
    }
    // A "numero=" without dialable characters refuses the link; it does not fall back to opening
    // the window.
    if (auto numero = premier("numero=")) {
        auto n = chiffres_composables(*numero);
        if (!n) return std::nullopt;
        return Appeler{std::move(*n)};
    }
    if (chemin.empty() || chemin == "ouvrir") return Ouvrir{};
    // "appeler/" is 8 characters long, so "appeler/1234" leaves "1234". A path that gives no
    // number still ends in Ouvrir.
    std::string_view cible = chemin;
    if (cible.starts_with("appeler/")) cible.remove_prefix(8);
    if (auto n = chiffres_composables(cible)) return Appeler{std::move(*n)};
    return Ouvrir{};
}

}  // namespace

std::string_view nom_genre(GenreLien genre) {
    switch (genre) {
        case GenreLien::Invitation: return "invitation";
        case GenreLien::Message: return "message";
        case GenreLien::Groupe: return "groupe";
    }
    // Reached only by a value outside the enumeration.
    return "invitation";
}

// Both token readers go through here, so a LienV2 from lire_lien holds a token of this form. The
// length is taken after trimming: 19 bytes are refused, 20 pass.
std::optional<std::string> valider_jeton_lien(std::string_view brut) {
    const std::string_view jeton = texte::rogner(brut);
    if (jeton.size() < 20 || jeton.size() > 128) return std::nullopt;
    for (char c : jeton)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return std::nullopt;
    return std::string(jeton);
}

std::string serialiser_lien_v2(const LienV2& lien) {
    commun::json::Valeur v = commun::json::Valeur::object();
    v["genre"] = std::string(nom_genre(lien.genre));
    v["jeton"] = lien.jeton;
    return commun::json::ecrire(v);
}

std::optional<LienEntrant> lire_lien(std::string_view brut) {
    // Measured before trimming, so surrounding white space counts towards the limit; exactly 2048
    // bytes pass.
    if (brut.size() > LONGUEUR_LIEN_MAX) return std::nullopt;
    // White space goes before the quotes, so a quoted link with blanks around it is still
    // unwrapped.
    std::string_view lien = texte::rogner(brut);
    while (lien.starts_with('"')) lien.remove_prefix(1);
    while (lien.ends_with('"')) lien.remove_suffix(1);
    // Control characters have no place in a link, written raw or escaped: they hide what a
    // link says from whoever reads it, and no number or token holds one. A tab is white space:
    // a number skips it as it skips a space, and an address refuses it below.
    if (controle_hors_tabulation(lien) || controle_hors_tabulation(coeur::numero::decoder_pourcents(lien)))
        return std::nullopt;
    // Plain options such as "--minimise" have no colon and stop here.
    const auto deux_points = lien.find(':');
    if (deux_points == std::string_view::npos) return std::nullopt;
    const std::string_view schema_brut = lien.substr(0, deux_points);
    if (schema_brut.size() == 5 && est_ascii_minuscule_egal(schema_brut, "https")) return lire_lien_web(lien);

    const std::string schema = en_minuscules(schema_brut);
    // The web form above is read undecoded; the other readers get text decoded once, here. reste
    // points into decode, which must therefore stay alive until they return.
    const std::string decode = coeur::numero::decoder_pourcents(lien.substr(deux_points + 1));
    const std::string_view reste = sans_barres_debut(decode);
    if (schema == "tel" || schema == "callto") {
        // "tel:1234;ext=5" is cut to "1234" before the digits are taken.
        auto n = chiffres_composables(reste.substr(0, reste.find_first_of(";?")));
        if (!n) return std::nullopt;
        return Appeler{std::move(*n)};
    }
    if (schema == "sip" || schema == "sips") return lire_lien_sip(reste);
    if (schema == "quorlin") return lire_lien_quorlin(reste);
    return std::nullopt;
}

bool AntiDoublon::accepter(const LienEntrant& lien, std::chrono::steady_clock::time_point instant) {
    std::lock_guard garde(verrou_);
    // Only the last accepted link is remembered, so A, B, A in quick succession are all accepted.
    // With A accepted at 0 s, a repeat at 2 s is dropped and one at 4 s passes; exactly 3 s passes
    // too.
    if (dernier_ && dernier_->first == lien && instant - dernier_->second < DELAI_REPETITION) return false;
    dernier_.emplace(lien, instant);
    return true;
}

void LiensEnAttente::deposer(LienV2 lien) {
    std::lock_guard garde(verrou_);
    v2_ = std::move(lien);
}
// The two slots are independent: a new number leaves a waiting account-service link in place.
void LiensEnAttente::deposer(Appeler appel) {
    std::lock_guard garde(verrou_);
    appel_ = std::move(appel.numero);
}
std::optional<LienV2> LiensEnAttente::prendre_v2() {
    std::lock_guard garde(verrou_);
    // The exchange empties the slot under the same lock, so a second take gets nothing; moving
    // from the optional alone would leave it engaged.
    return std::exchange(v2_, std::nullopt);
}
std::optional<std::string> LiensEnAttente::prendre_appel() {
    std::lock_guard garde(verrou_);
    return std::exchange(appel_, std::nullopt);
}

void traiter_lien(application::Application& application, std::string_view texte_lien) {
    auto lien = lire_lien(texte_lien);
    if (!lien) return;
    // Comes before the window is shown, so a dropped repeat does not raise it again. Ouvrir has no
    // branch below: showing the window is all it asks.
    if (!application.anti_doublon.accepter(*lien, std::chrono::steady_clock::now())) return;
    pont::afficher_fenetre_principale(application);
    if (auto* v2 = std::get_if<LienV2>(&*lien)) {
        // Kept before the event goes out, so that a page reacting to the event finds the link
        // already waiting.
        application.liens_en_attente.deposer(*v2);
        application.bureau().emettre("lien_v2", serialiser_lien_v2(*v2));
    } else if (auto* appel = std::get_if<Appeler>(&*lien)) {
        // The page asks the user before anything is dialled.
        if (!application.coeur) return;
        commun::json::Valeur charge = commun::json::Valeur::object();
        charge["numero"] = appel->numero;
        application.liens_en_attente.deposer(*appel);
        application.bureau().emettre("lien_appel", commun::json::ecrire(charge));
    }
}

void sur_seconde_instance(application::Application& application, const std::vector<std::string>& arguments) {
    pont::afficher_fenetre_principale(application);
    // Index 0 is the program path. Options are passed on too and are ignored because they do not
    // read as links.
    for (std::size_t i = 1; i < arguments.size(); ++i) traiter_lien(application, arguments[i]);
}

}  // namespace quorlin::cadre::liens
