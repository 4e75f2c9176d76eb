/*
 * Plays, in memory, the relay server of an end-to-end encrypted messenger: it takes already parsed
 * requests and answers with a status and a JSON body. `traiter` is the way in: it logs the
 * request, lets a test's hook answer in its place, or has `Etat::repondre` choose a handler by
 * path and method, then holds an empty sync until something arrives. Handlers check signatures and
 * MLS headers with the decoders written here. A device is enrolled before it publishes key
 * packages, and a group is created before it takes commits. All state sits in one `Etat` under one
 * lock, and the remaining methods let a test change or read it.
 */
#include "faux/relais_e2e.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <deque>
#include <string_view>

namespace quorlin::faux {

namespace {

using Json = RelaisE2e::Json;
using Reponse = RelaisE2e::Reponse;
using Octets = std::string;

// The protocol's labels, as every device writes them.
constexpr std::string_view ETIQUETTE_ATTESTATION = "e2e-perso-attestation-v1";
constexpr std::string_view ETIQUETTE_AAD = "e2e-perso-aad-v1";
constexpr std::string_view ETIQUETTE_KEYPACKAGE = "MLS 1.0 KeyPackageTBS";
constexpr std::string_view ETIQUETTE_ANNULATION = "e2e-perso-annulation-v1";
// The page size for messages. Reading a conversation caps the asked limit to it, while sync
// requires the device to announce exactly this number and cuts each conversation's list there.
constexpr std::size_t LIMITE_MAX = 200;

// ---- Own decoders ----

std::optional<Octets> base64url(std::string_view texte) {
    // Strict decoding without padding: "=" is outside the alphabet and refused, and a length of
    // 4n+1 would leave six bits that make no byte. Empty text decodes to an empty string, so
    // callers that need content check the size as well.
    static const std::string ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    if (texte.size() % 4 == 1) return std::nullopt;
    Octets sortie;
    std::uint32_t tampon = 0;
    int bits = 0;
    for (char c : texte) {
        const auto i = ALPHABET.find(c);
        if (i == std::string::npos) return std::nullopt;
        tampon = (tampon << 6) | static_cast<std::uint32_t>(i);
        bits += 6;
        // At most seven bits wait here between characters, so the high bits lost by shifting the
        // 32-bit buffer were already written out.
        if (bits >= 8) {
            bits -= 8;
            sortie.push_back(static_cast<char>((tampon >> bits) & 0xFF));
        }
    }
    // The bits left over must be zero, which gives each byte string a single spelling. "QQ" is 16
    // and 16, that is 1040: the byte 65 comes out and the low four bits are 0. "QR" gives 1041,
    // leaves a 1 behind and is refused.
    if ((tampon & ((1u << bits) - 1)) != 0) return std::nullopt;
    return sortie;
}

// Turns "a%2Fb" into "a/b". Both characters after the percent sign must be consumed as
// hexadecimal; otherwise, as in "%4g" or a final "%", the sign is copied as it stands and reading
// goes on after it. A plus sign is not turned into a space.
std::string pourcent(std::string_view texte) {
    std::string sortie;
    for (std::size_t i = 0; i < texte.size(); ++i) {
        if (texte[i] == '%' && i + 2 < texte.size()) {
            int v = 0;
            const auto [fin, ec] = std::from_chars(texte.data() + i + 1, texte.data() + i + 3, v, 16);
            if (ec == std::errc() && fin == texte.data() + i + 3) {
                sortie.push_back(static_cast<char>(v));
                i += 2;
                continue;
            }
        }
        sortie.push_back(texte[i]);
    }
    return sortie;
}

// Always 64 lowercase digits, high half of each byte first (0xAF gives "af"). The link reputation
// table is keyed by this text and searched by prefix, so the case of the digits matters.
std::string sha256_hex(std::string_view texte) {
    unsigned char h[32];
    unsigned int n = 0;
    EVP_Digest(texte.data(), texte.size(), h, &n, EVP_sha256(), nullptr);
    static const char* CHIFFRES = "0123456789abcdef";
    std::string sortie;
    for (unsigned int i = 0; i < n; ++i) {
        sortie.push_back(CHIFFRES[h[i] >> 4]);
        sortie.push_back(CHIFFRES[h[i] & 15]);
    }
    return sortie;
}

// False for wrong sizes as well as for a wrong signature, so callers need only one test. Ed25519
// signs the message itself: no digest is named, and the whole message goes to a single
// EVP_DigestVerify call.
bool verifier_ed25519(std::string_view cle, std::string_view message, std::string_view signature) {
    if (cle.size() != 32 || signature.size() != 64) return false;
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(cle.data()), cle.size());
    if (pkey == nullptr) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

// The TLS presentation language as MLS writes it: big-endian integers, vectors behind a
// variable-length size (1, 2 or 4 bytes).
struct Lecteur {
    // Only a view: the decoded bytes must outlive the reader and every piece that `vecteur`
    // returns from it.
    std::string_view d;
    std::size_t pos = 0;
    // Failure sticks: after one short read every later read returns zero or an empty view. Callers
    // can therefore walk a whole structure and test this once at the end, provided they do so
    // before relying on the values.
    bool ok = true;

    // Reads up to eight bytes, high byte first. The size test comes before any byte is taken, so
    // `pos` never passes the end and the subtraction cannot wrap.
    std::uint64_t entier(int n) {
        if (!ok || d.size() - pos < static_cast<std::size_t>(n)) return ok = false, 0;
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(d[pos++]);
        return v;
    }
    // The two top bits of the first byte say how many bytes the size takes: 00 one, 01 two, 10
    // four, while 11 is refused. The mask then removes those two bits: 0x40 0x64 reads as 0x4064,
    // and 0x4064 & 0x3FFF is 100.
    std::string_view vecteur() {
        if (!ok || pos >= d.size()) return ok = false, std::string_view();
        const auto premier = static_cast<unsigned char>(d[pos]);
        const int taille = 1 << (premier >> 6);
        if (taille == 8) return ok = false, std::string_view();
        std::uint64_t n = entier(taille) & ((std::uint64_t{1} << (8 * taille - 2)) - 1);
        if (!ok || d.size() - pos < n) return ok = false, std::string_view();
        auto v = d.substr(pos, n);
        pos += n;
        return v;
    }
};

// The writing side of the same size prefix, in its one- and two-byte forms only, so the content
// must stay below 16384 bytes. A size of 300 (0x12C) is written 0x41 0x2C.
std::string vecteur(std::string_view v) {
    std::string sortie;
    if (v.size() < 64) {
        sortie.push_back(static_cast<char>(v.size()));
    } else {
        sortie.push_back(static_cast<char>(0x40 | (v.size() >> 8)));
        sortie.push_back(static_cast<char>(v.size() & 0xFF));
    }
    return sortie + std::string(v);
}

// What a relay can read of an MLS message without any key. For a welcome only `format` is filled
// in, and the rest keeps its defaults.
struct EnTete {
    int format = 0;  // 1 public, 2 private, 3 welcome
    Octets group_id;
    std::uint64_t epoque = 0;
    int genre = 0;   // 1 application, 2 proposal, 3 commit
    Octets aad;      // private messages only
};

// Reads the protocol version, the wire format, then the fields of that format. A private message
// must end exactly after its two encrypted vectors. A public one is read only as far as its
// content type, and a welcome only as far as its format.
std::optional<EnTete> lire_en_tete(std::string_view octets) {
    Lecteur l{octets};
    EnTete e;
    if (l.entier(2) != 1) return std::nullopt;
    e.format = static_cast<int>(l.entier(2));
    if (e.format == 3) return l.ok ? std::optional(e) : std::nullopt;
    e.group_id = l.vecteur();
    e.epoque = l.entier(8);
    if (e.format == 2) {
        e.genre = static_cast<int>(l.entier(1));
        e.aad = l.vecteur();
        l.vecteur();
        l.vecteur();
        if (l.pos != octets.size()) return std::nullopt;
    } else if (e.format == 1) {
        const auto emetteur = l.entier(1);
        // A sender that is a member or an external party is followed by a four-byte index; the
        // other sender types have none. Reading it wrongly would shift every field after it.
        if (emetteur == 1 || emetteur == 2) l.entier(4);
        e.aad = l.vecteur();
        e.genre = static_cast<int>(l.entier(1));
    } else {
        return std::nullopt;
    }
    return l.ok ? std::optional(e) : std::nullopt;
}

// A key package of this device: its credential names the device, its leaf carries the device's
// key, and that key signed it.
bool paquet_valide(std::string_view octets, const std::string& identite, const Octets& cle) {
    // Follows the field order of an MLS key package. Nearly all the fields are read only to move
    // past them, since the signed part is everything up to the last signature and its end is known
    // only after walking there.
    Lecteur l{octets};
    if (l.entier(2) != 1 || l.entier(2) != 1) return false;
    l.vecteur();                                    // init_key
    l.vecteur();                                    // encryption_key
    const std::string_view cle_feuille = l.vecteur();
    if (l.entier(2) != 1) return false;             // basic credential
    const std::string_view nom = l.vecteur();
    for (int i = 0; i < 5; ++i) l.vecteur();        // capabilities
    if (l.entier(1) != 1) return false;             // leaf_node_source: key_package
    // The two bounds of the leaf's lifetime, passed over without comparing them with the clock.
    l.entier(8);
    l.entier(8);
    l.vecteur();                                    // leaf extensions
    const std::string_view signature_feuille = l.vecteur();
    l.vecteur();                                    // extensions
    // What is signed stops here, before the package's own signature.
    const std::size_t fin_tbs = l.pos;
    const std::string_view signature = l.vecteur();
    // Tested before the comparisons below, because a failed read leaves empty views in the
    // variables. Bytes after the signature are refused too.
    if (!l.ok || l.pos != octets.size() || signature_feuille.empty()) return false;
    if (nom != identite || cle_feuille != cle) return false;
    // MLS signs a label and the content, each behind its size, not the bare bytes. The label keeps
    // a signature made for another purpose from passing here.
    const std::string contenu = vecteur(ETIQUETTE_KEYPACKAGE) + vecteur(octets.substr(0, fin_tbs));
    return verifier_ed25519(cle, contenu, signature);
}

// The zero byte between parts keeps different lists apart: "ab","c" and "a","bc" would otherwise
// join to the same text. An empty part keeps its separator. Signers must build exactly these
// bytes.
std::string joindre(std::initializer_list<std::string_view> parties) {
    std::string sortie;
    bool premier = true;
    for (auto p : parties) {
        if (!premier) sortie.push_back('\0');
        sortie += p;
        premier = false;
    }
    return sortie;
}

// The word under "erreur" is also what `traiter` writes in the journal of refusals.
Reponse refuser(int statut, const std::string& erreur) { return {statut, Json{{"erreur", erreur}}}; }

// Splits before decoding, so an encoded slash stays inside its segment: "/a%2Fb/c" gives "a/b" and
// "c". A final slash adds an empty segment, which makes the path match a different route or none.
std::vector<std::string> segments(std::string_view chemin) {
    std::vector<std::string> sortie;
    while (!chemin.empty()) {
        if (chemin.front() == '/') chemin.remove_prefix(1);
        const auto fin = chemin.find('/');
        sortie.push_back(pourcent(chemin.substr(0, fin)));
        if (fin == std::string_view::npos) break;
        chemin.remove_prefix(fin);
    }
    return sortie;
}

// Values stay percent-encoded: the list of accounts must be split on its commas first and decoded
// afterwards. A pair without an equals sign is dropped, and a repeated name keeps its last value.
std::map<std::string, std::string> parametres(std::string_view requete) {
    std::map<std::string, std::string> sortie;
    while (!requete.empty()) {
        const auto fin = requete.find('&');
        const auto paire = requete.substr(0, fin);
        const auto egal = paire.find('=');
        if (egal != std::string_view::npos) sortie[std::string(paire.substr(0, egal))] = std::string(paire.substr(egal + 1));
        if (fin == std::string_view::npos) break;
        requete.remove_prefix(fin + 1);
    }
    return sortie;
}

// Absent, of another type, or not even in an object: all give an empty string, which the handlers
// then refuse as they would an empty field. The key is looked for before being read, since reading
// a missing key of a constant JSON object is undefined.
std::string texte(const Json& o, const char* cle) {
    if (!o.is_object() || !o.contains(cle) || !o[cle].is_string()) return {};
    return o[cle].get<std::string>();
}

}  // namespace

// Everything the relay remembers. Nothing in here locks: each method expects its caller to hold
// `verrou_`.
struct RelaisE2e::Etat {
    struct Compte {
        // Kept as the base64url text received, and compared as text; it is decoded only to check a
        // signature.
        std::optional<std::string> cle_maitre;
        std::optional<std::string> cle_en_attente;
        std::map<std::string, Json> appareils;
        // A revoked device also stays in `appareils` and in `compte_de`. This set alone tells it
        // apart, so handlers have to ask `revoque` besides asking who owns the device.
        std::set<std::string> revoques;
    };
    // Ordinary packages are handed out once each, oldest first. The last-resort one is given,
    // again and again, when no ordinary package is left.
    struct Stock {
        std::deque<std::string> ordinaires;
        std::optional<std::string> dernier_recours;
    };
    struct Conversation {
        // Grows by one with each accepted commit; messages and commits made for another epoch are
        // refused.
        std::uint64_t epoque = 0;
        std::set<std::string> membres;
        std::set<std::string> anciens;  // every device that was a member once
        std::vector<Json> messages;
        // Empty until the first commit.
        std::string rang_commit;
    };
    // Stays in the list once dealt with, only marked by `traite`: ids are numbered from the length
    // of the list, so removing an entry would make an id come back.
    struct Welcome {
        Json corps;
        std::string appareil;
        bool traite = false;
    };

    std::map<std::string, Compte> comptes;
    std::map<std::string, std::string> compte_de;  // device → account
    std::map<std::string, Stock> stocks;
    std::map<std::string, Conversation> conversations;
    std::vector<Welcome> welcomes;
    // One counter for all conversations: ranks grow within a conversation but need not follow each
    // other.
    std::uint64_t rang = 0;
    std::vector<std::string> remis;
    std::vector<Requete> requetes;
    std::vector<std::string> refus;
    std::map<std::string, std::string> jetons;
    std::vector<Json> demandes;   // link requests, in order
    struct Piece {
        std::string conversation;
        std::string contenu;
    };
    std::map<std::string, Piece> pieces;
    std::map<std::string, std::string> reputation;  // full hash → nature
    // What an admitting device confirmed for each request id, and the requests that expired.
    std::map<std::string, Json> confirmations;
    std::set<std::string> refusees, expirees;
    std::map<std::string, std::string> sauvegardes;   // account → the blob's text
    std::uint64_t version = 0;    // moves whenever something arrives for a device
    Filtre filtre;
    Interception interception;
    Couper couper;
    Passerelle passerelle;

    bool a_moi(const std::string& compte, const std::string& appareil) const {
        auto c = compte_de.find(appareil);
        return c != compte_de.end() && c->second == compte;
    }
    // An unknown device is not revoked, so this says nothing about whether it exists. `at` relies
    // on every device in `compte_de` having its account in `comptes`; whatever removes an account
    // must remove its devices from there first.
    bool revoque(const std::string& appareil) const {
        auto c = compte_de.find(appareil);
        return c != compte_de.end() && comptes.at(c->second).revoques.contains(appareil);
    }
    // The account has a device that belongs, or belonged, to the conversation.
    bool lecteur(const std::string& compte, const Conversation& c) const {
        return std::any_of(c.anciens.begin(), c.anciens.end(), [&](const auto& a) { return a_moi(compte, a); });
    }
    // The conversation's first message past the cursor `apres`: messages are kept in rank order.
    static std::vector<Json>::const_iterator premier_apres(const Conversation& c, std::uint64_t apres) {
        // A binary search that holds only because ranks grow along the list. With ranks 3, 7 and
        // 9, a cursor of 7 leads to 9, and a cursor of 9 leads to the end.
        return std::partition_point(c.messages.begin(), c.messages.end(), [apres](const Json& m) {
            return std::stoull(m["rang"].get<std::string>()) <= apres;
        });
    }
    // The one place that gives ranks, by which the order needed by `premier_apres` is kept. It
    // moves `version` but wakes nobody: `traiter` and `injecter` notify the waiting syncs
    // afterwards.
    std::string ajouter_message(Conversation& c, const std::string& expediteur, const std::string& genre,
                                const std::string& contenu) {
        const std::string r = std::to_string(++rang);
        c.messages.push_back({{"rang", r}, {"expediteurAppareilId", expediteur}, {"genre", genre}, {"contenu", contenu}});
        ++version;
        return r;
    }

    Reponse repondre(const Requete& q);
    Reponse identite(const Requete& q, const std::map<std::string, std::string>& params);
    Reponse appareil(const Requete& q);
    Reponse paquets(const Requete& q);
    Reponse reclamer(const Requete& q);
    Reponse commit(const Requete& q, const std::string& id, Conversation& c);
    Reponse message(const Requete& q, const std::string& id, Conversation& c);
    Reponse lire_messages(const std::map<std::string, std::string>& params, const Conversation& c);
    Reponse demande(const Requete& q);
    Reponse annuler_remplacement(const Requete& q);
    Reponse demandes_du_compte(const Requete& q);
    Reponse une_demande(const Requete& q, const std::string& id);
    Reponse confirmer(const Requete& q, const std::string& id);
    Reponse sauvegarde(const Requete& q);
    Json* trouver_demande(const std::string& compte, const std::string& id);
    // The long poll's reply; `vide` when it holds nothing for the device.
    Reponse synchroniser(const Requete& q, bool& vide);
};

// A new device asks to join an account. Its key and the binding fingerprint must each decode to 32
// bytes, and the account must already have an enrolled device.
Reponse RelaisE2e::Etat::demande(const Requete& q) {
    const std::string id = texte(q.corps, "appareilId"), cle = texte(q.corps, "cleSignature");
    auto octets = base64url(cle);
    auto preuve = base64url(texte(q.corps, "empreinteLiaison"));
    if (id.empty() || !octets || octets->size() != 32 || !preuve || preuve->size() != 32 ||
        texte(q.corps, "plateforme") != "windows")
        return refuser(400, "demande");
    // `contains` comes first because the brackets would create the missing account.
    if (!comptes.contains(q.compte) || comptes[q.compte].appareils.empty()) return refuser(404, "compte");
    // Numbered d1, d2 and so on from the length of the list, which holds as long as no request is
    // ever removed from it.
    const std::string numero = "d" + std::to_string(demandes.size() + 1);
    demandes.push_back({{"id", numero}, {"compteId", q.compte}, {"appareilId", id}, {"cleSignature", cle},
                        {"empreinteLiaison", texte(q.corps, "empreinteLiaison")}, {"plateforme", "windows"}});
    return {201, Json{{"id", numero}}};
}

// Another account's request is treated as missing. The pointer leads into the vector and is valid
// only until the next request is added.
Json* RelaisE2e::Etat::trouver_demande(const std::string& compte, const std::string& id) {
    for (Json& d : demandes)
        if (d["id"] == id && d["compteId"] == compte) return &d;
    return nullptr;
}

// The account's requests still waiting for a device to confirm or refuse them.
Reponse RelaisE2e::Etat::demandes_du_compte(const Requete& q) {
    Json liste = Json::array();
    for (const Json& d : demandes) {
        const std::string id = d["id"];
        if (d["compteId"] != q.compte || confirmations.contains(id) || refusees.contains(id) || expirees.contains(id))
            continue;
        // The account id is taken off a copy; the stored request keeps it for the lookups.
        Json element = d;
        element.erase("compteId");
        liste.push_back(std::move(element));
    }
    return {200, Json{{"demandes", liste}}};
}

// What the requesting device reads while it waits. Once confirmed, the stored answer is merged
// into the request, so the attestation, the master key, the proof and the sealed seed appear
// beside the original fields.
Reponse RelaisE2e::Etat::une_demande(const Requete& q, const std::string& id) {
    const Json* d = trouver_demande(q.compte, id);
    if (d == nullptr || expirees.contains(id)) return refuser(404, "demande");
    Json corps = *d;
    corps.erase("compteId");
    if (auto c = confirmations.find(id); c != confirmations.end()) corps.update(c->second);
    return {200, Json{{"demande", corps}}};
}

// A device of the same account admits the request: the attestation must be the account master
// key's over the requesting device, and the sealed seed of the expected size.
Reponse RelaisE2e::Etat::confirmer(const Requete& q, const std::string& id) {
    const Json* d = trouver_demande(q.compte, id);
    if (d == nullptr) return refuser(404, "demande");
    if (expirees.contains(id)) return refuser(410, "expiree");
    // A request is settled once: neither a second confirmation nor a refusal after a confirmation
    // can change the outcome.
    if (confirmations.contains(id) || refusees.contains(id)) return refuser(409, "deja traitee");
    // A refusal needs nothing else in the body, hence its place before the checks on the
    // attestation.
    if (q.corps.is_object() && q.corps.value("refuser", false) == true) {
        refusees.insert(id);
        ++version;
        return {200, nullptr};
    }
    const auto& compte = comptes[q.compte];
    auto maitre = compte.cle_maitre ? base64url(*compte.cle_maitre) : std::nullopt;
    auto signature = base64url(texte(q.corps, "attestation"));
    auto preuve = base64url(texte(q.corps, "preuve"));
    auto scelle = base64url(texte(q.corps, "cleMaitreChiffree"));
    if (!maitre || !signature || !preuve || preuve->size() != 32 || !scelle || scelle->size() != 12 + 32 + 16)
        return refuser(400, "confirmation");
    // Built from the stored request, not from the body, so an attestation made for another device
    // or key does not pass. These are the same bytes that `appareil` checks, which lets the new
    // device present this attestation when it enrols.
    const std::string attestee = std::string(ETIQUETTE_ATTESTATION) + '\0' +
                                 joindre({q.compte, texte(*d, "appareilId"), texte(*d, "cleSignature")});
    if (!verifier_ed25519(*maitre, attestee, *signature)) return refuser(400, "attestation");
    // The master key returned is the one the relay holds for the account, whatever the confirming
    // device may have sent.
    confirmations[id] = {{"attestation", texte(q.corps, "attestation")}, {"cleMaitre", *compte.cle_maitre},
                         {"preuve", texte(q.corps, "preuve")}, {"cleMaitreChiffree", texte(q.corps, "cleMaitreChiffree")}};
    ++version;
    return {200, nullptr};
}

// The account's one backup: the blob a device wrote last, checked for its header and the costs
// every writer uses.
Reponse RelaisE2e::Etat::sauvegarde(const Requete& q) {
    if (q.methode == "GET") {
        auto s = sauvegardes.find(q.compte);
        if (s == sauvegardes.end()) return refuser(404, "aucune sauvegarde");
        return {200, Json{{"contenu", s->second}}};
    }
    const std::string contenu = texte(q.corps, "contenu");
    auto blob = base64url(contenu);
    // Reads four bytes, high byte first: 00 01 00 00 gives 65536. Going through unsigned char
    // keeps bytes above 127 from spreading their sign. It must only be called once the blob is
    // known to be decoded and long enough.
    const auto u32 = [&](std::size_t i) {
        return (static_cast<std::uint32_t>(static_cast<unsigned char>((*blob)[i])) << 24) |
               (static_cast<std::uint32_t>(static_cast<unsigned char>((*blob)[i + 1])) << 16) |
               (static_cast<std::uint32_t>(static_cast<unsigned char>((*blob)[i + 2])) << 8) |
               static_cast<std::uint32_t>(static_cast<unsigned char>((*blob)[i + 3]));
    };
    // The order of the tests matters: decoding, then length, then the header and the two numbers
    // behind it, which are read from the blob without any check of their own.
    if (!blob || blob->size() < 60 || blob->substr(0, 8) != "RUDADAV1" || u32(8) != 65536 || u32(12) != 3)
        return refuser(400, "sauvegarde");
    sauvegardes[q.compte] = contenu;
    return {200, nullptr};
}

// Collects what the device has not seen yet: its open welcomes, then for each cursor the messages
// past it and the devices to remove. It changes no state, so `traiter` can call it again for the
// same request as often as it needs.
Reponse RelaisE2e::Etat::synchroniser(const Requete& q, bool& vide) {
    vide = true;
    const std::string appareil = texte(q.corps, "appareilId");
    const Json curseurs = q.corps.is_object() ? q.corps.value("curseurs", Json()) : Json();
    const Json attendre = q.corps.is_object() ? q.corps.value("attendre", Json()) : Json();
    // A body that is not an object leaves both values null and fails on the first test, before
    // `value` is called on it.
    if (!curseurs.is_object() || !attendre.is_number_unsigned() || attendre.get<std::uint64_t>() > 25 ||
        q.corps.value("limite", Json()) != Json(LIMITE_MAX))
        return refuser(400, "sync");
    // A device revoked during its wait is woken by `revoquer` and gets this 404 on the next round.
    if (!a_moi(q.compte, appareil) || revoque(appareil)) return refuser(404, "appareil");
    Json reponse = Json::object(), messages = Json::object(), groupes = Json::object(), liste = Json::array();
    // Describes a group as its members and, among them, the revoked ones that a commit still has
    // to remove. Returns whether there is such a device.
    const auto groupe = [&](const std::string& id, const Conversation& c) {
        Json appareils = Json::array(), a_retirer = Json::array();
        for (const auto& membre : c.membres) {
            appareils.push_back({{"appareilId", membre}});
            if (revoque(membre)) a_retirer.push_back(membre);
        }
        groupes[id] = {{"appareils", appareils}, {"aRetirer", a_retirer}};
        return !a_retirer.empty();
    };
    bool suite = false;
    // A welcome comes back in every sync until the device marks it as dealt with. It brings its
    // group along, as the device may have no cursor for that conversation yet.
    for (const auto& w : welcomes)
        if (w.appareil == appareil && !w.traite) {
            liste.push_back(w.corps);
            const std::string id = w.corps["conversationId"];
            groupe(id, conversations.at(id));
        }
    for (const auto& [id, curseur] : curseurs.items()) {
        auto c = conversations.find(id);
        // A cursor on a conversation that is unknown or not readable is passed over, so it does
        // not cost the device the rest of the reply.
        if (c == conversations.end() || !lecteur(q.compte, c->second)) continue;
        // A null cursor, or text that holds no number, reads from the start. "12" gives the
        // messages of rank 13 and above.
        std::uint64_t apres = 0;
        if (curseur.is_string()) {
            const std::string t = curseur.get<std::string>();
            std::from_chars(t.data(), t.data() + t.size(), apres);
        } else if (!curseur.is_null()) {
            return refuser(400, "curseur");
        }
        Json nouveaux = Json::array();
        for (auto m = premier_apres(c->second, apres); m != c->second.messages.end(); ++m) {
            // Checked before adding, so `suite` means that one more message really exists: exactly
            // 200 waiting messages leave it false, and the 201st sets it.
            if (nouveaux.size() == LIMITE_MAX) {
                suite = true;
                break;
            }
            nouveaux.push_back(*m);
        }
        const bool a_retirer = groupe(id, c->second);
        // A group with nothing new is taken out again; left in, it would make every reply count as
        // filled and the long poll would never wait. A device still to be removed keeps it in, and
        // the sync then answers at once.
        if (nouveaux.empty() && !a_retirer) {
            groupes.erase(id);
            continue;
        }
        if (!nouveaux.empty()) messages[id] = std::move(nouveaux);
    }
    // Worked out before the moves below, which empty these containers.
    vide = liste.empty() && messages.empty() && groupes.empty();
    reponse["suite"] = suite;
    reponse["welcomes"] = std::move(liste);
    reponse["messages"] = std::move(messages);
    reponse["groupes"] = std::move(groupes);
    return {200, reponse};
}

// PUT sets the account's master key once: the same key again is accepted, another one gets 409.
// GET returns the directory for the comma-separated accounts, leaving out unknown ones without an
// error.
Reponse RelaisE2e::Etat::identite(const Requete& q, const std::map<std::string, std::string>& params) {
    if (q.methode == "PUT") {
        const std::string cle = texte(q.corps, "cleMaitre");
        auto b = base64url(cle);
        if (!b || b->size() != 32) return refuser(400, "cleMaitre");
        auto& compte = comptes[q.compte];
        if (compte.cle_maitre && *compte.cle_maitre != cle) return refuser(409, "cle");
        compte.cle_maitre = cle;
        return {200, nullptr};
    }
    Json annuaire = Json::array();
    auto p = params.find("comptes");
    std::string_view liste = p == params.end() ? std::string_view() : p->second;
    while (!liste.empty()) {
        const auto fin = liste.find(',');
        // Decoded only after the split, so an encoded comma remains part of its account id.
        const std::string id = pourcent(liste.substr(0, fin));
        if (auto c = comptes.find(id); c != comptes.end()) {
            Json appareils = Json::array();
            for (const auto& [aid, record] : c->second.appareils)
                if (!c->second.revoques.contains(aid)) appareils.push_back(record);
            // A device its owner removed is simply no longer listed.
            Json entree = {{"compteId", id}, {"remplacementEnAttente", c->second.cle_en_attente.has_value()},
                           {"appareils", appareils}};
            if (c->second.cle_en_attente) entree["cleEnAttente"] = *c->second.cle_en_attente;
            annuaire.push_back(std::move(entree));
        }
        if (fin == std::string_view::npos) break;
        liste.remove_prefix(fin + 1);
    }
    return {200, Json{{"annuaire", annuaire}}};
}

// The current master key must sign the account and the pending key. With that key in the signed
// text, a signature that cancelled one replacement does not cancel a later one.
Reponse RelaisE2e::Etat::annuler_remplacement(const Requete& q) {
    auto c = comptes.find(q.compte);
    if (c == comptes.end() || !c->second.cle_en_attente || !c->second.cle_maitre) return refuser(404, "rien en attente");
    auto signature = base64url(texte(q.corps, "signature"));
    auto cle = base64url(*c->second.cle_maitre);
    const std::string signe = std::string(ETIQUETTE_ANNULATION) + '\0' + joindre({q.compte, *c->second.cle_en_attente});
    if (!signature || !cle || !verifier_ed25519(*cle, signe, *signature)) return refuser(400, "signature");
    c->second.cle_en_attente.reset();
    return {200, nullptr};
}

// Enrols a device from its signed record. An account without a master key takes the one in the
// record; afterwards every record must carry that same key and an attestation made with it.
Reponse RelaisE2e::Etat::appareil(const Requete& q) {
    const Json a = q.corps.is_object() ? q.corps.value("appareil", Json()) : Json();
    const std::string compte = texte(a, "compteId"), id = texte(a, "appareilId");
    auto cle = base64url(texte(a, "cleSignature"));
    auto maitre = base64url(texte(a, "cleMaitre"));
    auto signature = base64url(texte(a, "attestation"));
    if (compte != q.compte || id.empty() || !cle || !maitre || !signature) return refuser(400, "appareil");
    auto& c = comptes[compte];
    if (!c.cle_maitre) c.cle_maitre = texte(a, "cleMaitre");
    if (*c.cle_maitre != texte(a, "cleMaitre")) return refuser(400, "cle maitre");
    const std::string attestee = std::string(ETIQUETTE_ATTESTATION) + '\0' +
                                 joindre({compte, id, texte(a, "cleSignature")});
    if (!verifier_ed25519(*maitre, attestee, *signature)) return refuser(400, "attestation");
    // A device id belongs to one account across the whole relay, because `compte_de` can name only
    // one owner.
    if (auto autre = compte_de.find(id); autre != compte_de.end() && autre->second != compte)
        return refuser(409, "appareil");
    // Asked before the next test: a revoked device is still listed in `appareils` and would
    // otherwise be told that it is already enrolled.
    if (c.revoques.contains(id)) return refuser(403, "revoque");
    if (c.appareils.contains(id)) return refuser(409, "deja inscrit");
    // These two maps go together: the lookups of owner and record rely on a device being in both.
    c.appareils[id] = a;
    compte_de[id] = compte;
    return {201, nullptr};
}

Reponse RelaisE2e::Etat::paquets(const Requete& q) {
    const std::string id = texte(q.corps, "appareilId");
    if (!a_moi(q.compte, id) || revoque(id)) return refuser(403, "appareil");
    const Json& record = comptes[q.compte].appareils[id];
    const auto cle = base64url(texte(record, "cleSignature"));
    const Json liste = q.corps.value("keypackages", Json());
    if (!liste.is_array()) return refuser(400, "keypackages");
    // Packages are gathered aside first, so one bad package in the list leaves the stock as it
    // was.
    Stock nouveau;
    for (const Json& p : liste) {
        const std::string contenu = texte(p, "contenu");
        auto octets = base64url(contenu);
        // The credential inside the package must read account/device, and its key must be the one
        // the device enrolled with.
        if (!octets || !paquet_valide(*octets, q.compte + "/" + id, *cle)) return refuser(400, "keypackage");
        if (p.value("dernierRecours", false)) nouveau.dernier_recours = contenu;
        else nouveau.ordinaires.push_back(contenu);
    }
    Stock& stock = stocks[id];
    // Ordinary packages add to those in stock, while a last-resort package replaces the former one
    // and is left alone when none is sent.
    stock.ordinaires.insert(stock.ordinaires.end(), nouveau.ordinaires.begin(), nouveau.ordinaires.end());
    if (nouveau.dernier_recours) stock.dernier_recours = nouveau.dernier_recours;
    return {201, nullptr};
}

// Open to every account, since a device is invited by others. With two ordinary packages and a
// last resort in stock, three claims return the first, the second, then the last resort, and so
// does each claim after that.
Reponse RelaisE2e::Etat::reclamer(const Requete& q) {
    const std::string id = texte(q.corps, "appareilId");
    if (!compte_de.contains(id) || revoque(id)) return refuser(404, "appareil");
    Stock& stock = stocks[id];
    std::string paquet;
    if (!stock.ordinaires.empty()) {
        paquet = stock.ordinaires.front();
        stock.ordinaires.pop_front();
    } else if (stock.dernier_recours) {
        paquet = *stock.dernier_recours;
    } else {
        return refuser(404, "aucun keypackage");
    }
    remis.push_back(paquet);
    return {200, Json{{"keyPackage", paquet}}};
}

// Advances the group by one epoch. The relay reads only the commit's header and takes the changes
// of members from the lists in the request. Nothing is changed until every check has passed.
Reponse RelaisE2e::Etat::commit(const Requete& q, const std::string& id, Conversation& c) {
    const std::string expediteur = texte(q.corps, "appareilId");
    if (!a_moi(q.compte, expediteur) || !c.membres.contains(expediteur) || revoque(expediteur))
        return refuser(403, "membre");
    auto octets = base64url(texte(q.corps, "contenu"));
    auto en_tete = octets ? lire_en_tete(*octets) : std::nullopt;
    if (!en_tete || en_tete->group_id != id || en_tete->genre != 3) return refuser(400, "commit");
    const Json epoque = q.corps.value("epoque", Json());
    // The announced epoch must be the one in the message itself; a difference is a malformed
    // request, not a late one.
    if (!epoque.is_number_unsigned() || epoque.get<std::uint64_t>() != en_tete->epoque)
        return refuser(400, "epoque annoncee");
    // Settles two devices committing at once: both send epoch 4, the first moves the group to 5,
    // and the second gets 409.
    if (en_tete->epoque != c.epoque) return refuser(409, "epoque");
    // Additions and removals are tried on a copy, so a bad entry further on leaves the group
    // untouched.
    std::set<std::string> membres = c.membres;
    std::vector<std::pair<std::string, std::string>> invites;
    for (const Json& a : q.corps.value("ajoutes", Json::array())) {
        const std::string appareil = texte(a, "appareilId");
        auto welcome = base64url(texte(a, "welcome"));
        auto w = welcome ? lire_en_tete(*welcome) : std::nullopt;
        // An added device must be enrolled and not revoked, and must come with a real welcome
        // message.
        if (!compte_de.contains(appareil) || revoque(appareil) || !w || w->format != 3)
            return refuser(400, "ajout");
        membres.insert(appareil);
        invites.emplace_back(appareil, texte(a, "welcome"));
    }
    for (const Json& r : q.corps.value("retires", Json::array())) {
        // `erase` returns 0 for a device that is not a member, which refuses the commit.
        if (!r.is_string() || !membres.erase(r.get<std::string>())) return refuser(400, "retrait");
    }
    c.membres = membres;
    // This set only grows, which is how the account of a removed device can still read the
    // conversation.
    c.anciens.insert(membres.begin(), membres.end());
    ++c.epoque;
    c.rang_commit = ajouter_message(c, expediteur, "commit", texte(q.corps, "contenu"));
    // The members as they are after the commit; every invited device receives this same list with
    // its welcome, and the rank of the commit.
    Json appareils = Json::array();
    for (const auto& m : c.membres) appareils.push_back({{"appareilId", m}});
    for (const auto& [appareil, welcome] : invites)
        welcomes.push_back({Json{{"id", std::string("w").append(std::to_string(welcomes.size() + 1))},
                                 {"conversationId", id},
                                 {"contenu", welcome},
                                 {"appareils", appareils},
                                 {"rangCommit", c.rang_commit}},
                            appareil, false});
    ++version;
    return {201, nullptr};
}

// Takes an application message only in its encrypted form, from a current member and for the
// current epoch. A sender left behind by a commit gets 409 rather than 400, which tells it apart
// from a malformed message.
Reponse RelaisE2e::Etat::message(const Requete& q, const std::string& id, Conversation& c) {
    const std::string expediteur = texte(q.corps, "appareilId");
    if (!a_moi(q.compte, expediteur) || !c.membres.contains(expediteur) || revoque(expediteur))
        return refuser(403, "membre");
    auto octets = base64url(texte(q.corps, "contenu"));
    auto en_tete = octets ? lire_en_tete(*octets) : std::nullopt;
    if (!en_tete || en_tete->format != 2 || en_tete->group_id != id || en_tete->genre != 1)
        return refuser(400, "message");
    // The client id and the commitment given beside the message must be those in its authenticated
    // data, behind the label. Changing either in the request alone makes the two texts differ.
    const std::string aad = std::string(ETIQUETTE_AAD) + '\0' +
                            joindre({texte(q.corps, "idClient"), texte(q.corps, "engagement")});
    if (en_tete->aad != aad) return refuser(400, "engagement");
    if (en_tete->epoque != c.epoque) return refuser(409, "epoque");
    ajouter_message(c, expediteur, "message", texte(q.corps, "contenu"));
    return {201, nullptr};
}

Reponse RelaisE2e::Etat::lire_messages(const std::map<std::string, std::string>& params,
                                       const Conversation& c) {
    // Both values keep these defaults when the parameter is absent or is not a number. A limit of
    // 500 comes down to 200, and a limit of 0 returns an empty list.
    std::uint64_t apres = 0, limite = LIMITE_MAX;
    if (auto a = params.find("apres"); a != params.end())
        std::from_chars(a->second.data(), a->second.data() + a->second.size(), apres);
    if (auto l = params.find("limite"); l != params.end())
        std::from_chars(l->second.data(), l->second.data() + l->second.size(), limite);
    limite = std::min<std::uint64_t>(limite, LIMITE_MAX);
    Json liste = Json::array();
    for (auto m = premier_apres(c, apres); m != c.messages.end() && liste.size() < limite; ++m) liste.push_back(*m);
    return {200, Json{{"messages", liste}}};
}

// Chooses the handler by the number of segments, the fixed words and the method. All three count:
// "welcomes/traite" with POST marks a welcome, while "welcomes/" and a device id with GET lists
// them. Whatever matches nothing ends in the 404 at the bottom.
Reponse RelaisE2e::Etat::repondre(const Requete& q) {
    const auto question = q.chemin.find('?');
    const auto s = segments(std::string_view(q.chemin).substr(0, question));
    const auto params = parametres(question == std::string::npos ? std::string_view()
                                                                 : std::string_view(q.chemin).substr(question + 1));
    const std::string& m = q.methode;
    if (s.size() == 1 && s[0] == "identite" && (m == "GET" || m == "PUT")) return identite(q, params);
    if (s.size() == 1 && s[0] == "appareils" && m == "POST") return appareil(q);
    if (s.size() == 2 && s[0] == "identite" && s[1] == "annuler-remplacement" && m == "POST")
        return annuler_remplacement(q);
    // The path carries the beginning of a hash, and every known hash that starts so is returned in
    // full with its nature, for the caller to find its own among them.
    if (s.size() == 3 && s[0] == "liens" && s[2] == "hachages" && m == "GET") {
        Json hachages = Json::array();
        for (const auto& [hachage, nature] : reputation)
            if (hachage.starts_with(s[1])) hachages.push_back({{"hachage", hachage}, {"nature", nature}});
        return {200, Json{{"hachages", hachages}}};
    }
    if (s.size() == 2 && s[0] == "pieces" && m == "GET") {
        auto p = pieces.find(s[1]);
        if (p == pieces.end()) return refuser(404, "piece");
        auto c = conversations.find(p->second.conversation);
        // A piece is readable by those who can read its conversation; for anyone else it gets the
        // same answer as a piece that does not exist.
        if (c == conversations.end() || !lecteur(q.compte, c->second)) return refuser(404, "piece");
        return {200, Json{{"contenu", p->second.contenu}}};
    }
    if (s.size() == 2 && s[0] == "appareils" && s[1] == "demandes" && m == "POST") return demande(q);
    if (s.size() == 2 && s[0] == "appareils" && s[1] == "demandes" && m == "GET") return demandes_du_compte(q);
    if (s.size() == 3 && s[0] == "appareils" && s[1] == "demandes" && m == "GET") return une_demande(q, s[2]);
    if (s.size() == 4 && s[0] == "appareils" && s[1] == "demandes" && s[3] == "confirmer" && m == "POST")
        return confirmer(q, s[2]);
    if (s.size() == 1 && s[0] == "sauvegarde" && (m == "GET" || m == "PUT")) return sauvegarde(q);
    if (s.size() == 1 && s[0] == "sync" && m == "POST") {
        // Not used here: this first pass serves to check the request, and `traiter` calls
        // `synchroniser` again to decide about waiting.
        bool vide = false;
        return synchroniser(q, vide);
    }
    if (s.size() == 3 && s[0] == "keypackages" && s[2] == "stock" && m == "GET") {
        if (!a_moi(q.compte, s[1])) return refuser(403, "appareil");
        // The last-resort package is not counted, so 0 does not mean that a claim would fail.
        return {200, Json{{"enStock", stocks[s[1]].ordinaires.size()}}};
    }
    if (s.size() == 1 && s[0] == "keypackages" && m == "POST") return paquets(q);
    if (s.size() == 2 && s[0] == "keypackages" && s[1] == "reclamer" && m == "POST") return reclamer(q);
    if (s.size() == 2 && s[0] == "welcomes" && s[1] == "traite" && m == "POST") {
        for (auto& w : welcomes)
            if (w.corps["id"] == texte(q.corps, "id") && a_moi(q.compte, w.appareil)) {
                w.traite = true;
                return {200, nullptr};
            }
        return refuser(404, "welcome");
    }
    if (s.size() == 2 && s[0] == "welcomes" && m == "GET") {
        if (!a_moi(q.compte, s[1])) return refuser(403, "appareil");
        Json liste = Json::array();
        for (const auto& w : welcomes)
            if (w.appareil == s[1] && !w.traite) liste.push_back(w.corps);
        return {200, Json{{"welcomes", liste}}};
    }
    if (s.size() == 3 && s[0] == "conversations") {
        const std::string& id = s[1];
        // Handled before the lookup below, since the conversation must not exist yet. The creator
        // starts as sole member at epoch 0 and is also noted as a former member, which is what
        // gives its account the right to read.
        if (s[2] == "groupe" && m == "POST") {
            const std::string appareil = texte(q.corps, "appareilId");
            if (!a_moi(q.compte, appareil)) return refuser(403, "appareil");
            if (conversations.contains(id)) return refuser(409, "existe");
            conversations[id] = {0, {appareil}, {appareil}, {}, {}};
            return {201, nullptr};
        }
        auto c = conversations.find(id);
        // Asked for every other route of a conversation. Reading and adding pieces need no more
        // than this, while commits and messages also require a current member.
        if (c == conversations.end() || !lecteur(q.compte, c->second)) return refuser(404, "conversation");
        if (s[2] == "groupe" && m == "GET") {
            Json appareils = Json::array(), a_retirer = Json::array();
            for (const auto& membre : c->second.membres) {
                appareils.push_back({{"appareilId", membre}});
                if (revoque(membre)) a_retirer.push_back(membre);
            }
            Json corps = {{"appareils", appareils}, {"aRetirer", a_retirer}};
            if (!c->second.rang_commit.empty()) corps["rangCommit"] = c->second.rang_commit;
            return {200, corps};
        }
        if (s[2] == "commits" && m == "POST") return commit(q, id, c->second);
        if (s[2] == "pieces" && m == "POST") {
            // An object is at least its 16-byte tag.
            const std::string contenu = texte(q.corps, "contenu");
            auto octets = base64url(contenu);
            if (!octets || octets->size() < 16) return refuser(400, "piece");
            const std::string piece = "piece-" + std::to_string(pieces.size() + 1);
            pieces[piece] = {id, contenu};
            return {201, Json{{"id", piece}}};
        }
        if (s[2] == "messages" && m == "POST") return message(q, id, c->second);
        if (s[2] == "messages" && m == "GET") return lire_messages(params, c->second);
    }
    return refuser(404, "chemin inconnu");
}

RelaisE2e::RelaisE2e() : etat_(std::make_unique<Etat>()) {}
// Defined here, where `Etat` is complete, as deleting it requires.
RelaisE2e::~RelaisE2e() = default;

// The hooks of the test run with the lock held, as does everything else here except the wait of a
// long poll, which lets other requests in.
RelaisE2e::Reponse RelaisE2e::traiter(const Requete& requete) {
    std::unique_lock garde(verrou_);
    etat_->requetes.push_back(requete);
    // An answer from the hook is final: no handler runs, no refusal is noted and the filter is not
    // called. The request itself is already in the log.
    if (etat_->interception)
        if (auto reponse = etat_->interception(requete)) return *reponse;
    Reponse reponse = etat_->repondre(requete);
    // The long poll holds an empty reply until something arrives for the device or its wait ends.
    if (requete.methode == "POST" && requete.chemin == "/sync" && reponse.statut == 200) {
        // Set once, so being woken by something meant for another device does not lengthen the
        // wait.
        const auto fin = std::chrono::steady_clock::now() +
                         std::chrono::seconds(requete.corps.value("attendre", std::uint64_t{0}));
        for (bool vide = true;;) {
            reponse = etat_->synchroniser(requete, vide);
            if (!vide || reponse.statut != 200) break;
            // Read under the same lock as the reply just built, so nothing can arrive between the
            // two unnoticed. A change wakes the loop, which builds the reply again; at the
            // deadline the empty one is sent. A wait of 0 ends at once.
            const auto version = etat_->version;
            if (!arrivee_.wait_until(garde, fin, [&] { return etat_->version != version; })) break;
        }
    }
    // Written before the filter runs, so the journal shows the relay's own decision, for example
    // "POST /keypackages : keypackage".
    if (reponse.statut >= 300) etat_->refus.push_back(requete.methode + " " + requete.chemin + " : " +
                                                      texte(reponse.corps, "erreur"));
    if (etat_->filtre) etat_->filtre(requete, reponse);
    // Done for every request, even one that brought nothing: the waiting syncs look at `version`
    // and go back to sleep if it has not moved.
    arrivee_.notify_all();
    return reponse;
}

void RelaisE2e::accepter_jeton(const std::string& jeton, const std::string& compte) {
    std::lock_guard garde(verrou_);
    etat_->jetons[jeton] = compte;
}

// `traiter` does not look at tokens and goes by the account named in the request, so whoever
// builds the request has to ask here first.
std::optional<std::string> RelaisE2e::compte_du_jeton(const std::string& jeton) const {
    std::lock_guard garde(verrou_);
    auto trouve = etat_->jetons.find(jeton);
    if (trouve == etat_->jetons.end()) return std::nullopt;
    return trouve->second;
}

void RelaisE2e::intercepter(Interception interception) {
    std::lock_guard garde(verrou_);
    etat_->interception = std::move(interception);
}

void RelaisE2e::couper(Couper couper) {
    std::lock_guard garde(verrou_);
    etat_->couper = std::move(couper);
}

// Only tells what the test wants done to this request. `traiter` does not ask, so the caller has
// to act on it; with no function set, nothing is cut.
RelaisE2e::Coupure RelaisE2e::coupure(const Requete& requete) const {
    std::lock_guard garde(verrou_);
    return etat_->couper ? etat_->couper(requete) : Coupure::Aucune;
}

void RelaisE2e::passerelle(Passerelle passerelle) {
    std::lock_guard garde(verrou_);
    etat_->passerelle = std::move(passerelle);
}

// Like `coupure`, a question for the caller to ask; no value means that no gateway status replaces
// the relay's answer.
std::optional<int> RelaisE2e::reponse_passerelle(const Requete& requete) const {
    std::lock_guard garde(verrou_);
    return etat_->passerelle ? etat_->passerelle(requete) : std::nullopt;
}

void RelaisE2e::filtrer(Filtre filtre) {
    std::lock_guard garde(verrou_);
    etat_->filtre = std::move(filtre);
}

// Adds a message without any of the checks made on a device's own, so the content and the sender
// can be anything. An unknown conversation is created without members, and then no account can
// read it.
std::string RelaisE2e::injecter(const std::string& conversation, const std::string& expediteur,
                                const std::string& genre, const std::string& contenu) {
    std::lock_guard garde(verrou_);
    auto rang = etat_->ajouter_message(etat_->conversations[conversation], expediteur, genre, contenu);
    arrivee_.notify_all();
    return rang;
}

// The device remains a member of its groups and appears under "aRetirer" until a commit removes
// it. Moving `version` wakes the syncs, including its own, which then ends with 404.
void RelaisE2e::revoquer(const std::string& compte, const std::string& appareil) {
    std::lock_guard garde(verrou_);
    etat_->comptes[compte].revoques.insert(appareil);
    ++etat_->version;
    arrivee_.notify_all();
}

void RelaisE2e::reinitialiser_compte(const std::string& compte) {
    std::lock_guard garde(verrou_);
    if (auto c = etat_->comptes.find(compte); c != etat_->comptes.end()) {
        // The owners go first: a device left in `compte_de` without its account would make
        // `revoque` throw. Conversations, stocks and welcomes are not touched, so the old device
        // ids remain members there until a commit removes them.
        for (const auto& [appareil, record] : c->second.appareils) etat_->compte_de.erase(appareil);
        etat_->comptes.erase(c);
    }
    ++etat_->version;
    arrivee_.notify_all();
}

// The directory shows this key as pending until the account cancels it with its current master
// key.
void RelaisE2e::proposer_remplacement(const std::string& compte, const std::string& cle) {
    std::lock_guard garde(verrou_);
    etat_->comptes[compte].cle_en_attente = cle;
}

// The text is hashed exactly as given, so it must already have the form that the devices hash.
void RelaisE2e::noter_lien(const std::string& forme, const std::string& nature) {
    std::lock_guard garde(verrou_);
    etat_->reputation[sha256_hex(forme)] = nature;
}

// Flips one bit in the middle byte and encodes the piece again, so that it still decodes to the
// same length but no longer holds the bytes that were sent. False for an unknown or empty piece.
bool RelaisE2e::alterer_piece(const std::string& id) {
    std::lock_guard garde(verrou_);
    auto p = etat_->pieces.find(id);
    if (p == etat_->pieces.end()) return false;
    auto octets = base64url(p->second.contenu);
    if (!octets || octets->empty()) return false;
    (*octets)[octets->size() / 2] = static_cast<char>((*octets)[octets->size() / 2] ^ 0x01);
    static const std::string ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string texte;
    std::uint32_t tampon = 0;
    int bits = 0;
    for (unsigned char o : *octets) {
        tampon = (tampon << 8) | o;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            texte.push_back(ALPHABET[(tampon >> bits) & 63]);
        }
    }
    // The last bits are filled up with zeros, as the decoder above demands. A single byte 65 gives
    // 16, then its two remaining bits shifted to 16: "QQ".
    if (bits > 0) texte.push_back(ALPHABET[(tampon << (6 - bits)) & 63]);
    p->second.contenu = texte;
    return true;
}

// From now on reading the request gives 404 and confirming it gives 410. The id is not checked, so
// a wrong one has no effect unless a request takes that number later.
void RelaisE2e::expirer_demande(const std::string& id) {
    std::lock_guard garde(verrou_);
    etat_->expirees.insert(id);
}

std::optional<std::string> RelaisE2e::sauvegarde(const std::string& compte) const {
    std::lock_guard garde(verrou_);
    auto s = etat_->sauvegardes.find(compte);
    if (s == etat_->sauvegardes.end()) return std::nullopt;
    return s->second;
}

// Stores the text without the checks made on a device's own backup, so a test can serve a damaged
// one.
void RelaisE2e::poser_sauvegarde(const std::string& compte, const std::string& contenu) {
    std::lock_guard garde(verrou_);
    etat_->sauvegardes[compte] = contenu;
}

// Every request ever made, settled or expired ones included, with the account id that the replies
// leave out.
std::vector<RelaisE2e::Json> RelaisE2e::demandes() const {
    std::lock_guard garde(verrou_);
    return etat_->demandes;
}

// 0 stands both for an unknown conversation and for one without a commit yet.
std::uint64_t RelaisE2e::epoque(const std::string& conversation) const {
    std::lock_guard garde(verrou_);
    auto c = etat_->conversations.find(conversation);
    return c == etat_->conversations.end() ? 0 : c->second.epoque;
}

std::vector<RelaisE2e::Json> RelaisE2e::messages(const std::string& conversation) const {
    std::lock_guard garde(verrou_);
    auto c = etat_->conversations.find(conversation);
    return c == etat_->conversations.end() ? std::vector<Json>{} : c->second.messages;
}

std::set<std::string> RelaisE2e::membres(const std::string& conversation) const {
    std::lock_guard garde(verrou_);
    auto c = etat_->conversations.find(conversation);
    return c == etat_->conversations.end() ? std::set<std::string>{} : c->second.membres;
}

std::size_t RelaisE2e::en_stock(const std::string& appareil) const {
    std::lock_guard garde(verrou_);
    auto s = etat_->stocks.find(appareil);
    return s == etat_->stocks.end() ? 0 : s->second.ordinaires.size();
}

// In the order of the claims; a last-resort package appears once for each time it was given.
std::vector<std::string> RelaisE2e::paquets_remis() const {
    std::lock_guard garde(verrou_);
    return etat_->remis;
}

// In order of arrival, including the requests answered by the interception hook. A long poll
// appears once, however often it was woken.
std::vector<RelaisE2e::Requete> RelaisE2e::requetes() const {
    std::lock_guard garde(verrou_);
    return etat_->requetes;
}

std::vector<std::string> RelaisE2e::refus() const {
    std::lock_guard garde(verrou_);
    return etat_->refus;
}

}  // namespace quorlin::faux
