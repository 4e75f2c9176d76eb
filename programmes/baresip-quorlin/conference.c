/* A baresip module of ours, loaded by the stand-in into Debian's baresip 1.0.0: the conference.
 *
 * baresip already plays every active call and sends the microphone to each, so the user hears
 * both callers and both hear the user; what 1.0.0 lacks is the callers hearing each other. Here
 * an audio filter keeps, for each call, the last second of what it received (mono, at its
 * decoder's rate), and adds to what each joined call sends what the other joined calls received.
 * A voice goes from its caller's rate to the listener's through speexdsp's resampler, whose
 * low-pass keeps what the listener's codec cannot carry from folding back into its band (a
 * wide-band caller's high notes heard as false low ones by a narrow-band caller); the sum goes
 * through a limiter (limiteur_conference.c) rather than being cut at full scale.
 *
 * The command "conference" joins the calls that are established and not held, and only those: a
 * later call is not mixed until the command comes again. A call leaves the mix when it ends (its
 * audio goes with it), so a hang-up, or the user leaving the conference, ends the mix once fewer
 * than two joined calls remain.
 *
 * A call whose receiving filters baresip 1.0.0 dropped (a hold) is relaunched once two-way again
 * (filtre_appel.h), by this module or the recording's: the joined calls are kept by their ids, so
 * that a call's new filter states stay in the mix whichever module set them up anew.
 *
 * Received samples arrive in baresip's main thread, the samples to send in each call's source
 * thread: one lock guards every call's state. */

#include <pthread.h>
#include <string.h>

#include <speex/speex_resampler.h>

#include "baresip_1_0_0.h"
#include "filtre_appel.h"
#include "limiteur_conference.h"

/* What each call keeps of what it received: one second at the highest rate a codec uses. */
enum { TAILLE_ANNEAU = 48000, LECTURES_MAX = 4 };
/* What a reader keeps in hand, in milliseconds: it starts (again) once that much has arrived,
 * and drops what runs further behind than the maximum. */
enum { RESERVE_MS = 60, RETARD_MAX_MS = 200 };
/* What a mix handles at once, in samples: 20 ms of 48 kHz stereo. A longer frame goes through in
 * several blocks. */
enum { BLOC = 1920 };

/* Kept to the listener's band (about 85 % of it) and some 80 dB down beyond: far more than a
 * call needs, at a small cost. */
static const int QUALITE_REECHANTILLONNAGE = SPEEX_RESAMPLER_QUALITY_VOIP;

struct voie;

/* Where one call reads another's received audio, and the resampler that brings it from the
 * source's receiving rate to the reader's sending rate. */
struct lecture {
    struct voie* source;
    uint64_t position; /* in the source's frames since its first */
    bool amorcee;
    SpeexResamplerState* reechantillonneur;
    uint32_t frequence_entree;
    uint32_t frequence_sortie;
};

/* One call's audio, shared by its encoder and decoder states. */
struct voie {
    struct le le;
    const struct audio* audio;
    bool jointe;
    bool reception_perdue; /* the receiving filters went while the sending ones stayed */
    uint32_t frequence_recue; /* 0 until the decoder side is known */
    uint32_t frequence_envoyee;
    uint8_t canaux_recus;
    uint8_t canaux_envoyes;
    uint64_t trames_recues;
    int16_t anneau[TAILLE_ANNEAU];
    struct lecture lectures[LECTURES_MAX];
    struct limiteur limiteur; /* on what the call sends */
};

/* The encoder or the decoder state of one call's filter: both hold the call's audio state. */
struct etat_filtre {
    union {
        struct aufilt_enc_st envoi;
        struct aufilt_dec_st reception;
    } base;
    struct voie* voie;
    bool envoi;
};

static pthread_mutex_t verrou = PTHREAD_MUTEX_INITIALIZER;
static struct list voies; /* every call's audio that has the filter */
/* The ids of the calls the last "conference" joined (libre strings), main thread only. */
static char* jointes[LECTURES_MAX + 1];
/* A mix's sum and one voice brought to the listener's rate. Lock held. */
static int32_t somme[BLOC];
static int16_t voix[BLOC];

static void oublier_lecture(struct lecture* l) {
    if (l->reechantillonneur != NULL) speex_resampler_destroy(l->reechantillonneur);
    memset(l, 0, sizeof *l);
}

static void oublier_lectures(struct voie* v) {
    for (int i = 0; i < LECTURES_MAX; ++i) oublier_lecture(&v->lectures[i]);
}

static void voie_detruite(void* arg) {
    struct voie* v = arg;
    pthread_mutex_lock(&verrou);
    list_unlink(&v->le);
    oublier_lectures(v);
    for (struct le* le = list_head(&voies); le; le = le->next) {
        struct voie* autre = le->data;
        for (int i = 0; i < LECTURES_MAX; ++i)
            if (autre->lectures[i].source == v) oublier_lecture(&autre->lectures[i]);
    }
    pthread_mutex_unlock(&verrou);
}

static void oublier_jointes(void) {
    for (size_t i = 0; i < LECTURES_MAX + 1; ++i) jointes[i] = mem_deref(jointes[i]);
}

/* Whether the call of this audio was joined: its filters set up anew (after a hold) stay in the
 * mix. Main thread. */
static bool appel_joint(const struct audio* audio) {
    const struct call* appel = appel_de_l_audio(audio);
    const char* id = appel != NULL ? call_id(appel) : NULL;
    for (size_t i = 0; id != NULL && i < LECTURES_MAX + 1; ++i)
        if (jointes[i] != NULL && strcmp(jointes[i], id) == 0) return true;
    return false;
}

/* The call's audio state, made by whichever side comes first. */
static struct voie* voie_de(void** ctx, const struct audio* audio) {
    if (*ctx != NULL) return mem_ref(*ctx);
    struct voie* v = mem_zalloc(sizeof *v, voie_detruite);
    if (v == NULL) return NULL;
    v->audio = audio;
    v->jointe = appel_joint(audio);
    limiteur_initialiser(&v->limiteur);
    pthread_mutex_lock(&verrou);
    list_append(&voies, &v->le, v);
    pthread_mutex_unlock(&verrou);
    *ctx = v;
    return v;
}

static void etat_detruit(void* arg) {
    struct etat_filtre* e = arg;
    if (!e->envoi) {
        pthread_mutex_lock(&verrou);
        e->voie->reception_perdue = true;
        pthread_mutex_unlock(&verrou);
    }
    list_unlink(&e->base.envoi.le);
    mem_deref(e->voie);
}

/* One side's state. Samples other than 16-bit leave that side out of the mix. */
static int preparer(struct etat_filtre** ep, void** ctx, const struct aufilt_prm* prm, const struct audio* audio,
                    bool envoi) {
    if (ctx == NULL || prm == NULL) return EINVAL;
    struct etat_filtre* e = mem_zalloc(sizeof *e, etat_detruit);
    if (e == NULL) return ENOMEM;
    e->envoi = envoi;
    e->voie = voie_de(ctx, audio);
    if (e->voie == NULL) {
        mem_deref(e);
        return ENOMEM;
    }
    pthread_mutex_lock(&verrou);
    if (prm->fmt == FORMAT_S16LE && prm->ch > 0 && prm->srate > 0 && prm->srate <= TAILLE_ANNEAU) {
        *(envoi ? &e->voie->frequence_envoyee : &e->voie->frequence_recue) = prm->srate;
        *(envoi ? &e->voie->canaux_envoyes : &e->voie->canaux_recus) = prm->ch;
    }
    pthread_mutex_unlock(&verrou);
    *ep = e;
    return 0;
}

FILTRE_APPEL_PREPARATIONS(struct etat_filtre)

/* Received audio, kept in mono whatever the call's channels. Lock held. */
static void garder(struct voie* v, const int16_t* echantillons, size_t nombre) {
    const size_t canaux = v->canaux_recus;
    for (size_t i = 0; i + canaux <= nombre; i += canaux) {
        int32_t somme = 0;
        for (size_t c = 0; c < canaux; ++c) somme += echantillons[i + c];
        v->anneau[v->trames_recues % TAILLE_ANNEAU] = (int16_t)(somme / (int32_t)canaux);
        ++v->trames_recues;
    }
}

static int recevoir(struct aufilt_dec_st* st, struct auframe* af) {
    struct etat_filtre* r = (struct etat_filtre*)st;
    if (af == NULL || af->fmt != FORMAT_S16LE || af->sampv == NULL) return 0;
    pthread_mutex_lock(&verrou);
    if (r->voie->frequence_recue != 0) garder(r->voie, af->sampv, af->sampc);
    pthread_mutex_unlock(&verrou);
    return 0;
}

static struct lecture* lecture_de(struct voie* cible, struct voie* source) {
    struct lecture* libre = NULL;
    for (int i = 0; i < LECTURES_MAX; ++i) {
        if (cible->lectures[i].source == source) return &cible->lectures[i];
        if (cible->lectures[i].source == NULL && libre == NULL) libre = &cible->lectures[i];
    }
    if (libre != NULL) libre->source = source;
    return libre;
}

/* The reader's resampler, made or set for the source's rate and the reader's. Lock held. */
static bool accorder(struct lecture* l, uint32_t entree, uint32_t sortie) {
    if (l->reechantillonneur == NULL) {
        int erreur = 0;
        l->reechantillonneur = speex_resampler_init(1, entree, sortie, QUALITE_REECHANTILLONNAGE, &erreur);
        if (l->reechantillonneur == NULL) return false;
    } else if ((l->frequence_entree != entree || l->frequence_sortie != sortie) &&
               speex_resampler_set_rate(l->reechantillonneur, entree, sortie) != RESAMPLER_ERR_SUCCESS) {
        return false;
    }
    l->frequence_entree = entree;
    l->frequence_sortie = sortie;
    return true;
}

/* Adds to the sum of the `trames` frames about to leave `cible` what `source` received
 * meanwhile, brought to the sending rate. Lock held. */
static void melanger(struct voie* cible, struct voie* source, size_t trames) {
    struct lecture* l = lecture_de(cible, source);
    if (l == NULL || source->frequence_recue == 0) return;
    if (!accorder(l, source->frequence_recue, cible->frequence_envoyee)) return;
    const uint64_t ecrites = source->trames_recues;
    const uint64_t reserve = (uint64_t)source->frequence_recue * RESERVE_MS / 1000;
    const uint64_t retard_max = (uint64_t)source->frequence_recue * RETARD_MAX_MS / 1000;
    /* A new reader starts from what arrives next; one too far behind drops the excess. What was
     * already read is never played again, even when nothing new comes. */
    if (l->position == 0 || l->position > ecrites) l->position = ecrites;
    if (ecrites - l->position > retard_max) l->position = ecrites - reserve;
    if (!l->amorcee) {
        if (ecrites - l->position < reserve) return;
        l->amorcee = true;
    }
    size_t faites = 0;
    while (faites < trames && l->position < ecrites) {
        /* The ring is read in one piece up to its end, then from its start. */
        const size_t debut = (size_t)(l->position % TAILLE_ANNEAU);
        const uint64_t reste = ecrites - l->position;
        spx_uint32_t lues = (spx_uint32_t)(reste < TAILLE_ANNEAU - debut ? reste : TAILLE_ANNEAU - debut);
        spx_uint32_t rendues = (spx_uint32_t)(trames - faites);
        speex_resampler_process_int(l->reechantillonneur, 0, &source->anneau[debut], &lues, &voix[faites], &rendues);
        if (lues == 0 && rendues == 0) break;
        l->position += lues;
        faites += rendues;
    }
    const size_t canaux = cible->canaux_envoyes;
    for (size_t t = 0; t < faites; ++t)
        for (size_t c = 0; c < canaux; ++c) somme[t * canaux + c] += voix[t];
    /* Ran dry: wait for the reserve again rather than stutter. */
    if (faites < trames) l->amorcee = false;
}

static bool autre_jointe(const struct voie* cible) {
    for (struct le* le = list_head(&voies); le; le = le->next) {
        const struct voie* source = le->data;
        if (source != cible && source->jointe) return true;
    }
    return false;
}

static int envoyer(struct aufilt_enc_st* st, struct auframe* af) {
    struct etat_filtre* e = (struct etat_filtre*)st;
    if (af == NULL || af->fmt != FORMAT_S16LE || af->sampv == NULL) return 0;
    pthread_mutex_lock(&verrou);
    struct voie* cible = e->voie;
    if (cible->jointe && cible->frequence_envoyee != 0 && autre_jointe(cible)) {
        const size_t canaux = cible->canaux_envoyes;
        const size_t trames = af->sampc / canaux;
        const size_t par_bloc = BLOC / canaux;
        for (size_t premiere = 0; premiere < trames; premiere += par_bloc) {
            const size_t n = trames - premiere < par_bloc ? trames - premiere : par_bloc;
            int16_t* bloc = (int16_t*)af->sampv + premiere * canaux;
            for (size_t i = 0; i < n * canaux; ++i) somme[i] = bloc[i];
            for (struct le* le = list_head(&voies); le; le = le->next) {
                struct voie* source = le->data;
                if (source != cible && source->jointe) melanger(cible, source, n);
            }
            limiteur_appliquer(&cible->limiteur, somme, bloc, n * canaux, cible->frequence_envoyee * (uint32_t)canaux);
        }
    }
    pthread_mutex_unlock(&verrou);
    return 0;
}

static struct voie* voie_de_l_audio(const struct audio* audio) {
    for (struct le* le = list_head(&voies); le; le = le->next) {
        struct voie* v = le->data;
        if (v->audio == audio) return v;
    }
    return NULL;
}

static bool reception_perdue(const struct audio* audio) {
    pthread_mutex_lock(&verrou);
    const struct voie* v = voie_de_l_audio(audio);
    const bool perdue = v != NULL && v->reception_perdue;
    pthread_mutex_unlock(&verrou);
    return perdue;
}

static int refuser(struct re_printf* pf, const char* texte, int code) {
    (void)re_hprintf(pf, "%s\n", texte);
    return code;
}

/* "conference": joins every established call that is not held, and no other. */
static int reunir(struct re_printf* pf, void* arg) {
    (void)arg;
    const struct audio* audios[LECTURES_MAX + 1];
    const char* ids[LECTURES_MAX + 1];
    size_t nombre = 0;
    for (struct le* u = list_head(uag_list()); u; u = u->next)
        for (struct le* a = list_head(ua_calls(u->data)); a; a = a->next) {
            const struct call* appel = a->data;
            if (call_state(appel) != CALL_STATE_ESTABLISHED || call_is_onhold(appel)) continue;
            if (nombre == LECTURES_MAX + 1) return refuser(pf, "conférence : trop d'appels", E2BIG);
            ids[nombre] = call_id(appel);
            audios[nombre++] = call_audio(appel);
        }
    if (nombre < 2) return refuser(pf, "conférence : il faut deux appels établis", EINVAL);
    pthread_mutex_lock(&verrou);
    bool complet = true;
    for (size_t i = 0; i < nombre; ++i) complet = complet && voie_de_l_audio(audios[i]) != NULL;
    if (complet)
        for (struct le* le = list_head(&voies); le; le = le->next) {
            struct voie* v = le->data;
            v->jointe = false;
            oublier_lectures(v);
            for (size_t i = 0; i < nombre; ++i) v->jointe = v->jointe || v->audio == audios[i];
        }
    pthread_mutex_unlock(&verrou);
    if (!complet) return refuser(pf, "conférence : un appel n'a pas encore d'audio", EAGAIN);
    oublier_jointes();
    for (size_t i = 0; i < nombre; ++i)
        if (ids[i] != NULL) (void)str_dup(&jointes[i], ids[i]);
    return re_hprintf(pf, "conférence de %zu appels\n", nombre);
}

static struct aufilt filtre = {
    .name = "quorlin_conference",
    .encupdh = preparer_envoi,
    .ench = envoyer,
    .decupdh = preparer_reception,
    .dech = recevoir,
};

static const struct cmd commandes[] = {
    {"conference", 0, 0, "Réunir les appels établis", reunir},
};

static int ouvrir(void) {
    list_init(&voies);
    const int erreur = relance_ouvrir(reception_perdue);
    if (erreur != 0) return erreur;
    aufilt_register(baresip_aufiltl(), &filtre);
    return cmd_register(baresip_commands(), commandes, sizeof commandes / sizeof commandes[0]);
}

static int fermer(void) {
    cmd_unregister(baresip_commands(), commandes);
    relance_fermer();
    aufilt_unregister(&filtre);
    oublier_jointes();
    return 0;
}

const struct mod_export exports = {"quorlin_conference", "filter", ouvrir, fermer};
