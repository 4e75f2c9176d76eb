/*
 * Fingerprints images and links, and gathers signs of fraud from a message and its sender's
 * display name. Links are first reduced to one normalised form, on which the short hash, the full
 * hashes compared with a reputation answer and the host check all depend. Text is matched against
 * keyword tables after normaliser_texte has removed accents, capitals and extra spaces.
 * relever_indices turns these matches and the reputation flags into named signs, and
 * arnaque_probable decides from those names alone, so both must spell them alike.
 */
#include "chiffrement_perso/moderation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "chiffrement_perso/charge.hpp"
#include "chiffrement_perso/images.hpp"
#include "unicode.hpp"

namespace quorlin::perso::moderation {

namespace {

constexpr std::size_t COTE = 32;
constexpr std::size_t HOTE_MAX = 253;
constexpr std::u32string_view PONCTUATION_FINALE = U".,;)!?\u00BB\"'";

bool commence_par(std::string_view texte, std::string_view debut) {
    return texte.substr(0, debut.size()) == debut;
}

// The words of a text cut at white space, empty pieces dropped.
std::vector<std::string> mots(std::string_view texte) {
    std::vector<std::string> sortie;
    std::string courant;
    for (char32_t c : unicode::points(texte)) {
        if (unicode::est_espace(c)) {
            if (!courant.empty()) sortie.push_back(std::move(courant));
            // A moved-from string has an unspecified content, so it is cleared before the next
            // word is built in it.
            courant.clear();
        } else {
            unicode::ajouter_utf8(courant, c);
        }
    }
    if (!courant.empty()) sortie.push_back(std::move(courant));
    return sortie;
}

// The keyword tables, in the normalised form of normaliser_texte.
constexpr std::string_view MOTS_ARGENT[] = {
    "virement", "western union", "moneygram", "mandat cash", "carte cadeau", "carte prepayee", "pcs",
    "transcash", "neosurf", "bitcoin", "crypto", "usdt", "envoie de l'argent", "envoyer de l'argent",
    "prete-moi", "pret de", "rembourse", "paiement en attente", "frais de dossier",
    "frais de livraison", "payer les frais"};
// Searched as substrings, so "paye" also matches "payez". That is loose, which is why these words
// count only beside an amount in euros.
constexpr std::string_view VERBES_PAIEMENT[] = {"envoie", "envoyer", "paye", "payer", "verse", "besoin"};
constexpr std::string_view PHRASES_CODE[] = {
    "code recu", "code que tu as recu", "code que vous avez recu", "code par sms", "code sms",
    "code de verification", "code de confirmation", "code de validation", "code a 6 chiffres",
    "donne-moi le code", "donnez-moi le code", "envoie-moi le code", "envoyez-moi le code",
    "renvoie le code", "communiquer le code"};
constexpr std::string_view MOTS_RIB[] = {"rib", "iban", "coordonnees bancaires", "numero de carte",
                                         "cryptogramme", "date d'expiration", "fr76"};
// Matched as whole words against the display name, since short entries would otherwise be found
// inside ordinary words.
constexpr std::string_view NOMS_BANQUES[] = {
    "credit agricole", "bnp", "societe generale", "lcl", "caisse d'epargne", "banque populaire",
    "banque postale", "la poste", "cic", "credit mutuel", "boursorama", "hello bank", "fortuneo",
    "ing", "revolut", "n26", "paypal", "ameli", "assurance maladie", "impots", "dgfip", "caf",
    "antai", "chronopost", "colissimo", "ups", "dhl", "service client", "service fraude",
    "conseiller bancaire"};
constexpr std::string_view MOTS_CABINET[] = {"cabinet", "assurance", "assurances", "mutuelle", "courtier",
                                             "dentaire", "notaire", "avocat", "quorlin"};
constexpr std::string_view RACCOURCISSEURS[] = {
    "bit.ly", "tinyurl.com", "t.co", "goo.gl", "ow.ly", "is.gd", "buff.ly", "rebrand.ly", "cutt.ly",
    "shorturl.at", "tiny.cc", "rb.gy", "bl.ink", "t.ly", "s.id", "v.gd", "lnkd.in", "x.co", "soo.gd",
    "clck.ru", "urlz.fr"};

template <std::size_t N>
bool un_mot_entier(std::string_view texte, const std::string_view (&mots)[N]) {
    return std::any_of(std::begin(mots), std::end(mots), [&](std::string_view m) { return chercher_mot_entier(texte, m); });
}

template <std::size_t N>
bool une_sous_chaine(std::string_view texte, const std::string_view (&mots)[N]) {
    return std::any_of(std::begin(mots), std::end(mots),
                       [&](std::string_view m) { return texte.find(m) != std::string_view::npos; });
}

// Only ASCII letters are folded, which is enough for hexadecimal digits. The size test comes first
// because std::equal reads as many characters from b as a has.
bool egaux_sans_casse(std::string_view a, std::string_view b) {
    const auto bas = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return bas(x) == bas(y); });
}

}  // namespace

// A perceptual hash: the 8 by 8 lowest frequencies of a cosine transform, one bit for each
// coefficient above the median. gris must hold at least 32 * 32 values, row by row, as the size is
// not checked here.
std::uint64_t hacher_vignette(const std::vector<std::uint8_t>& gris) {
    static const auto COSINUS = [] {
        std::array<std::array<double, COTE>, 8> table{};
        // The divisor 64 is twice COTE, as the cosine transform of 32 samples requires; changing
        // COTE alone would break the table. The scale factors are left out, so the coefficients
        // are not normalised.
        for (std::size_t k = 0; k < 8; ++k)
            for (std::size_t x = 0; x < COTE; ++x)
                table[k][x] = std::cos(static_cast<double>((2 * x + 1) * k) * std::numbers::pi / 64.0);
        return table;
    }();
    std::array<double, 64> coefficients{};
    for (std::size_t u = 0; u < 8; ++u)
        for (std::size_t v = 0; v < 8; ++v) {
            double somme = 0;
            for (std::size_t y = 0; y < COTE; ++y)
                for (std::size_t x = 0; x < COTE; ++x)
                    somme += gris[y * COTE + x] * COSINUS[u][x] * COSINUS[v][y];
            coefficients[8 * u + v] = somme;
        }
    // Coefficient 0 is the plain sum of the pixels, that is overall brightness, so the median is
    // taken over the other 63; index 31 is the middle one, with 31 on each side.
    std::array<double, 63> tries;
    std::copy(coefficients.begin() + 1, coefficients.end(), tries.begin());
    std::nth_element(tries.begin(), tries.begin() + 31, tries.end());
    const double mediane = tries[31];
    // With the strict comparison below, this keeps the top bit at 0 whatever the brightness.
    // Coefficient 1 then goes to bit 62 and coefficient 63 to bit 0.
    coefficients[0] = mediane;
    std::uint64_t hash = 0;
    for (std::size_t i = 0; i < 64; ++i)
        if (coefficients[i] > mediane) hash |= std::uint64_t{1} << (63 - i);
    return hash;
}

std::optional<std::uint64_t> hacher_image(mls::Vue donnees) {
    auto image = images::decoder_image(donnees);
    if (!image) return std::nullopt;
    return hacher_vignette(images::en_gris(images::reduire_32(*image)));
}

// Only the first image is hashed, and one that cannot be decoded adds no entry. Links follow in
// text order, each hash once.
std::vector<EmpreinteContenu> calculer_empreintes_contenu(bool calculer, std::string_view texte,
                                                          const std::vector<mls::Octets>& images) {
    std::vector<EmpreinteContenu> empreintes;
    if (!calculer) return empreintes;
    if (!images.empty())
        if (auto hash = hacher_image(images.front()))
            empreintes.push_back({"image", fmt::format("{:016x}", *hash)});
    for (const std::string& lien : extraire_liens(texte)) {
        EmpreinteContenu empreinte{"lien", hacher_lien(lien)};
        if (std::find(empreintes.begin(), empreintes.end(), empreinte) == empreintes.end())
            empreintes.push_back(std::move(empreinte));
    }
    // The cut takes entries from the end, so the last links of the text go first and the image,
    // placed at the front, goes last.
    if (empreintes.size() > EMPREINTES_MAX) empreintes.resize(EMPREINTES_MAX);
    return empreintes;
}

// Estimates the share of skin-coloured pixels in a reduced copy and answers true from 45 percent.
// False also covers images that are too large or cannot be decoded, so it does not mean that the
// pixels were examined.
bool image_sensible(mls::Vue donnees) {
    if (donnees.size() > IMAGE_OCTETS_MAX) return false;
    auto image = images::decoder_image(donnees);
    if (!image) return false;
    const auto rgb = images::en_rgb(images::reduire_pour_tenir(*image, 64));
    const std::size_t pixels = rgb.size() / 3;
    std::size_t peau = 0;
    for (std::size_t i = 0; i < pixels; ++i) {
        const double r = rgb[3 * i], g = rgb[3 * i + 1], b = rgb[3 * i + 2];
        // Dark pixels are not tested for colour but still count in the total, so they lower the
        // share.
        if (0.299 * r + 0.587 * g + 0.114 * b <= 60) continue;
        // Colour is judged on chroma, apart from brightness. For r 200, g 150, b 120, cb is about
        // 104.6 and cr about 155.4, both within the ranges, so the pixel counts.
        const double cb = 128 - 0.168736 * r - 0.331264 * g + 0.5 * b;
        const double cr = 128 + 0.5 * r - 0.418688 * g - 0.081312 * b;
        if (cb >= 77 && cb <= 127 && cr >= 133 && cr <= 173) ++peau;
    }
    // The division is whole-number: with 4096 pixels, 1844 matches give 45 and pass, while 1843
    // give 44 and do not. The lower bound of 1 avoids dividing by zero when there are no pixels.
    return 100 * peau / std::max<std::size_t>(pixels, 1) >= 45;
}

// Gives a word its canonical link form, or nothing if it is not a link, so that spellings of one
// link hash alike. The scheme, host, path and query are kept; the fragment, the port and anything
// before "@" are dropped.
std::optional<std::string> lien_normalise(std::string_view mot_brut) {
    std::vector<char32_t> points = unicode::points(mot_brut);
    while (!points.empty() && unicode::est_espace(points.front())) points.erase(points.begin());
    // Punctuation that closes a sentence or a quotation sticks to the word, since words are cut
    // only at white space. The loop removes a run of it, such as ")." at the end.
    while (!points.empty() && (unicode::est_espace(points.back()) ||
                               PONCTUATION_FINALE.find(points.back()) != std::u32string_view::npos))
        points.pop_back();
    const std::string mot = unicode::en_utf8(points);

    std::string schema;
    std::string_view reste;
    if (commence_par(mot, "https://") || commence_par(mot, "HTTPS://")) {
        schema = "https";
        reste = std::string_view(mot).substr(8);
    } else if (commence_par(mot, "http://") || commence_par(mot, "HTTP://")) {
        schema = "http";
        reste = std::string_view(mot).substr(7);
    } else if (commence_par(unicode::minuscules(mot), "www.")) {
        schema = "https";
        reste = mot;
    } else {
        return std::nullopt;
    }
    // The fragment goes before the split, so that a "/" or "?" inside it cannot be taken for the
    // start of the path.
    reste = reste.substr(0, reste.find('#'));
    const std::size_t coupure = reste.find_first_of("/?");
    const std::string_view autorite = reste.substr(0, coupure);
    const std::string_view chemin = coupure == std::string_view::npos ? "" : reste.substr(coupure);

    std::string hote = unicode::minuscules(autorite);
    if (commence_par(hote, "www.")) hote.erase(0, 4);
    if (const auto arobase = hote.rfind('@'); arobase != std::string::npos) hote.erase(0, arobase + 1);
    if (const auto deux_points = hote.find(':'); deux_points != std::string::npos) hote.resize(deux_points);
    if (hote.empty() || hote.find('.') == std::string::npos || hote.size() > HOTE_MAX)
        return std::nullopt;
    // An empty path becomes "/", so a bare host and the same host with a final slash give one
    // link. A query directly after the host is kept without a slash.
    return schema + "://" + hote + (chemin.empty() ? std::string("/") : std::string(chemin));
}

std::vector<std::string> extraire_liens(std::string_view texte) {
    std::vector<std::string> liens;
    for (const std::string& mot : mots(texte))
        if (auto lien = lien_normalise(mot)) liens.push_back(std::move(*lien));
    return liens;
}

// Keeps 8 hexadecimal digits, or 4 bytes, of the hash; hacher_lien_complet keeps them all, and the
// two are not interchangeable.
std::string hacher_lien(std::string_view lien) {
    return mls::octets::hex(charge::hacher_parties({mls::octets::vue(lien)})).substr(0, 8);
}

// Returns the host alone, without the path or query, and an empty string when there is no "://".
std::string retirer_schema_lien(std::string_view lien) {
    const std::size_t debut = lien.find("://");
    if (debut == std::string_view::npos) return {};
    std::string_view reste = lien.substr(debut + 3);
    reste = reste.substr(0, reste.find("://"));
    return std::string(reste.substr(0, reste.find_first_of("/?")));
}

// Lists the link itself and then the root of its host, so that a whole site can be matched as well
// as one page. The root is written with https even for an http link, and is left out when it
// equals the link.
std::vector<std::string> lister_formes_lien(std::string_view lien) {
    std::vector<std::string> formes{std::string(lien)};
    std::string racine = "https://" + retirer_schema_lien(lien) + "/";
    if (racine != lien) formes.push_back(std::move(racine));
    return formes;
}

std::string normaliser_texte(std::string_view texte) {
    std::string sans_accents;
    // After NFD an accented letter is a base letter followed by combining marks, so dropping
    // U+0300 to U+036F leaves the base letter: "Prêt" becomes "Pret".
    for (char32_t c : unicode::points(unicode::decomposer_nfd(texte)))
        if (c < 0x300 || c > 0x36F) unicode::ajouter_utf8(sans_accents, c);
    std::string sortie;
    bool espace_en_attente = false;
    for (char32_t c : unicode::points(unicode::minuscules(sans_accents))) {
        if (unicode::est_espace(c)) {
            // A space is only noted here and written before the next visible character. Leading
            // and trailing spaces therefore vanish and a run becomes one: "  Prêt   DE " gives
            // "pret de".
            espace_en_attente = !sortie.empty();
            continue;
        }
        if (espace_en_attente) sortie += ' ';
        espace_en_attente = false;
        // The typographic apostrophe becomes the plain one used in the keyword tables.
        unicode::ajouter_utf8(sortie, c == U'\u2019' ? U'\'' : c);
    }
    return sortie;
}

// An occurrence counts only if no letter or digit touches it; the edges of the text count as
// boundaries. "rib" is found in "mon rib." but not in "terrible".
bool chercher_mot_entier(std::string_view texte, std::string_view mot) {
    const auto borne = [](std::optional<char32_t> c) {
        return c && unicode::est_lettre_ou_chiffre(*c);
    };
    std::size_t depart = 0;
    while (depart <= texte.size()) {
        const std::size_t trouve = texte.find(mot, depart);
        if (trouve == std::string_view::npos) return false;
        const std::size_t fin = trouve + mot.size();
        if (!borne(unicode::point_avant(texte, trouve)) && !borne(unicode::point_a(texte, fin)))
            return true;
        // The search resumes after the rejected occurrence; an empty word moves on by one byte,
        // without which the loop would never end.
        depart = mot.empty() ? trouve + 1 : fin;
    }
    return false;
}

std::string hacher_lien_complet(std::string_view forme) {
    return mls::octets::hex(charge::hacher_parties({mls::octets::vue(forme)}));
}

// Reads the answer leniently: a missing or wrongly typed part is skipped, and an unusable answer
// leaves the default Reputation. Only entries whose hash equals that of one of the given forms
// count.
Reputation lire_reputation(const nlohmann::json& reponse, const std::vector<std::string>& formes) {
    Reputation reputation;
    if (!reponse.is_object()) return reputation;
    const auto hachages = reponse.find("hachages");
    if (hachages == reponse.end() || !hachages->is_array()) return reputation;
    std::vector<std::string> attendus;
    for (const std::string& forme : formes) attendus.push_back(hacher_lien_complet(forme));
    for (const nlohmann::json& element : *hachages) {
        if (!element.is_object()) continue;
        const auto hachage = element.find("hachage");
        if (hachage == element.end() || !hachage->is_string()) continue;
        const std::string& texte = hachage->get_ref<const std::string&>();
        if (std::none_of(attendus.begin(), attendus.end(), [&](const std::string& a) { return egaux_sans_casse(a, texte); }))
            continue;
        const auto nature = element.find("nature");
        // Anything other than "recent", including a missing or non-text nature, counts as
        // reported. Separate entries can set both flags.
        if (nature != element.end() && *nature == "recent")
            reputation.recente = true;
        else
            reputation.signalee = true;
    }
    return reputation;
}

std::vector<std::string> relever_indices(std::string_view texte, std::string_view nom_affiche,
                                         bool membre_verifie_cabinet, bool lien_recent,
                                         bool lien_signale) {
    const std::string t = normaliser_texte(texte);
    const std::string nom = normaliser_texte(nom_affiche);
    // Links come from the raw text, because normaliser_texte lowers the case of paths and would
    // change their hashes.
    const std::vector<std::string> liens = extraire_liens(texte);
    std::vector<std::string> indices;
    if (std::any_of(liens.begin(), liens.end(), [](const std::string& lien) {
            const std::string hote = retirer_schema_lien(lien);
            return std::find(std::begin(RACCOURCISSEURS), std::end(RACCOURCISSEURS), hote) != std::end(RACCOURCISSEURS);
        }))
        indices.emplace_back("lienRaccourci");
    // The reputation flags are ignored when the text has no link for them to describe.
    if (!liens.empty() && lien_recent) indices.emplace_back("domaineRecent");
    if (!liens.empty() && lien_signale) indices.emplace_back("lienSignale");
    // The euro sign needs no word boundary, so "50€" counts. "Envoie 50 €" then gives
    // demandeArgent through the amount and the verb, though neither is enough alone.
    const bool montant = t.find("\u20ac") != std::string::npos || chercher_mot_entier(t, "euros") ||
                         chercher_mot_entier(t, "eur");
    if (un_mot_entier(t, MOTS_ARGENT) || (montant && une_sous_chaine(t, VERBES_PAIEMENT)))
        indices.emplace_back("demandeArgent");
    if (une_sous_chaine(t, PHRASES_CODE)) indices.emplace_back("demandeCodeSms");
    if (un_mot_entier(t, MOTS_RIB)) indices.emplace_back("demandeRib");
    if (un_mot_entier(nom, NOMS_BANQUES)) indices.emplace_back("usurpationBanque");
    if (!membre_verifie_cabinet && un_mot_entier(nom, MOTS_CABINET)) indices.emplace_back("usurpationCabinet");
    return indices;
}

// Three signs are enough alone; a request for money or bank details needs any second sign. The
// count relies on names not being repeated, which holds for relever_indices, as it adds each at
// most once.
bool arnaque_probable(const std::vector<std::string>& indices) {
    const auto a = [&](std::string_view i) { return std::find(indices.begin(), indices.end(), i) != indices.end(); };
    if (a("lienSignale") || a("demandeCodeSms") || a("usurpationBanque")) return true;
    if ((a("demandeArgent") || a("demandeRib")) && indices.size() >= 2) return true;
    // Decides for the signs not named above: lienRaccourci with domaineRecent stays below the
    // threshold, and usurpationCabinet added to them reaches it.
    return indices.size() >= 3;
}

}  // namespace quorlin::perso::moderation
