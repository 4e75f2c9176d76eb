/* A baresip module of ours, loaded by the stand-in into Debian's baresip 1.0.0 in place of its
 * "sndfile": the per-call recording.
 *
 * 1.0.0's sndfile opens a call's files as soon as its audio starts, before anyone knows which call
 * it is, names them after the second they were opened (two at once clash), and when it cannot open
 * one it makes baresip stop setting up the call's remaining filters (the conference's among them).
 * Here an audio filter knows its call (by its audio), writes nothing until that call is
 * established (early media of a call never answered reaches no file), and then writes each side
 * straight into the core's folder under a name that is unique whatever the timing and carries
 * the call's remote address, which the core reads to give the file to its call:
 *
 *   dump-<call>.<n>=><remote address>-YYYY-MM-DD-HH-MM-SS-enc.wav   (or -dec.wav)
 *
 * Its set-up never fails, so the filters after it always come up. A file that cannot be created
 * or written, or that is removed while the call lasts (its folder deleted), is reported as a
 * failed recording at once, while the call is up, and nothing more is written into it.
 *
 * The core joins each side's files end to end, so both sides of a call keep in step: the two
 * files of one call's audio follow one timeline, started when they open. A side that falls
 * behind it (no audio received for a while) is brought level with silence, on each write and at
 * close. baresip 1.0.0 drops a held call's receiving side and keeps running its sending side: the
 * timeline stops when either side goes, and the other writes nothing more, so that the user's
 * microphone never reaches a held call's recording and a hold is absent from both sides. The
 * call's audio set up anew once it is two-way again (filtre_appel.h) opens new files.
 *
 * Each file's opening, closing and failure goes to the stand-in in the event stream of the
 * control link, after the call's establishment: 1.0.0 has no event of its own for a module, so
 * it rides on the audio-error event, with a parameter that baresip's own errors never start with
 * (theirs start with a number): "enregistrement,dump|close_enc|close_dec|echec,<file name>".
 *
 * What each call sends is written from its encoder side (the source's thread), what it receives
 * from its decoder side (baresip's main thread): one lock guards the files. Files are opened,
 * closed and reported in the main thread. */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "baresip_1_0_0.h"
#include "filtre_appel.h"

/* The event's parameter is cut at 255 bytes by 1.0.0: the name keeps well within it. */
enum { NOM_MAX = 220, DISTANT_MAX = 120, APPEL_MAX = 32, ENTETE_WAV = 44 };
/* A side this far behind the timeline gets silence: less is the jitter of packets and of the
 * source's thread, which writing would only shift. */
enum { TOLERANCE_MS = 100 };
/* How often the open files are checked for removal. */
enum { VEILLE_MS = 500 };

static const char PREFIXE_EVENEMENT[] = "enregistrement";

/* One call's audio as this filter sees it, shared by its two sides: a failure is told once, and
 * both files follow one timeline (monotonic nanoseconds; 0 until the files open, 0 while it
 * runs). Guarded by the lock. */
struct audio_appel {
    bool echec_signale;
    bool reception_perdue; /* the receiving side went while the sending one stayed */
    uint64_t debut;
    uint64_t arret;
};

/* One side of one call's audio: its file, once the call is established. */
struct piste {
    union {
        struct aufilt_enc_st envoi;
        struct aufilt_dec_st reception;
    } base;
    struct le le;
    const struct audio* audio;
    struct audio_appel* appel;
    bool envoi;
    bool tentee;   /* the file was (or could not be) created */
    bool ecriture_echouee;
    bool format_pcm16;
    uint32_t frequence;
    uint8_t canaux;
    int fd;
    uint64_t octets;
    char nom[NOM_MAX + 1];
};

static pthread_mutex_t verrou = PTHREAD_MUTEX_INITIALIZER;
static struct list pistes; /* main thread only */
static struct tmr ouverture, veille;
/* Tells the main thread, from either side's thread, that a write failed. */
static struct mqueue* echecs;
static char dossier[4096];
static unsigned long numero_fichier;

static void signaler(const char* quoi, const char* nom) {
    ua_event(NULL, UA_EVENT_AUDIO_ERROR, NULL, "%s,%s,%s", PREFIXE_EVENEMENT, quoi, nom);
}

static void signaler_echec(struct piste* p) {
    pthread_mutex_lock(&verrou);
    const bool deja = p->appel->echec_signale;
    p->appel->echec_signale = true;
    pthread_mutex_unlock(&verrou);
    if (!deja) signaler("echec", p->nom);
}

static uint64_t maintenant_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static void ecrire_u16(uint8_t* o, uint16_t v) {
    o[0] = (uint8_t)v;
    o[1] = (uint8_t)(v >> 8);
}

static void ecrire_u32(uint8_t* o, uint32_t v) {
    ecrire_u16(o, (uint16_t)v);
    ecrire_u16(o + 2, (uint16_t)(v >> 16));
}

/* The 44 bytes of a 16-bit PCM WAV header for `octets` bytes of samples. */
static void entete_wav(uint8_t* h, uint32_t frequence, uint16_t canaux, uint64_t octets) {
    const uint32_t donnees = octets > UINT32_MAX - 36 ? UINT32_MAX - 36 : (uint32_t)octets;
    memcpy(h, "RIFF", 4);
    ecrire_u32(h + 4, 36 + donnees);
    memcpy(h + 8, "WAVEfmt ", 8);
    ecrire_u32(h + 16, 16);
    ecrire_u16(h + 20, 1);
    ecrire_u16(h + 22, canaux);
    ecrire_u32(h + 24, frequence);
    ecrire_u32(h + 28, frequence * canaux * 2);
    ecrire_u16(h + 32, (uint16_t)(canaux * 2));
    ecrire_u16(h + 34, 16);
    memcpy(h + 36, "data", 4);
    ecrire_u32(h + 40, donnees);
}

static bool tout_ecrire(int fd, const void* octets, size_t taille) {
    const char* o = octets;
    while (taille > 0) {
        const ssize_t n = write(fd, o, taille);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        o += n;
        taille -= (size_t)n;
    }
    return true;
}

/* The remote address as the file name carries it: the URI without its parameters, every byte
 * outside a small safe set percent-encoded (the core decodes the name before reading it, so that
 * "/", "%" and "=>" stay unambiguous). Empty when it would make the name too long: the core then
 * gives the file to a call by its own rules. */
static void encoder_distant(char* sortie, size_t taille, const char* uri) {
    static const char SURS[] = ":@._+~-";
    size_t n = 0;
    sortie[0] = '\0';
    if (uri == NULL) return;
    for (const char* c = uri; *c != '\0' && *c != ';' && *c != '?' && *c != '>'; ++c) {
        const unsigned char o = (unsigned char)*c;
        const bool sur = (o >= 'a' && o <= 'z') || (o >= 'A' && o <= 'Z') || (o >= '0' && o <= '9') ||
                         (o != '\0' && strchr(SURS, o) != NULL);
        if (n + (sur ? 1 : 3) >= taille) {
            sortie[0] = '\0';
            return;
        }
        if (sur) sortie[n++] = (char)o;
        else n += (size_t)snprintf(sortie + n, taille - n, "%%%02X", o);
    }
    sortie[n] = '\0';
}

/* The call's own id, kept to letters and digits: nothing before "=>" may read as that mark. */
static void encoder_appel(char* sortie, size_t taille, const char* id) {
    size_t n = 0;
    for (const char* c = id ? id : ""; *c != '\0' && n + 1 < taille; ++c)
        if ((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9')) sortie[n++] = *c;
    sortie[n] = '\0';
}

static void nommer(struct piste* p, const struct call* appel) {
    char distant[DISTANT_MAX + 1], id[APPEL_MAX + 1], horodatage[20];
    encoder_distant(distant, sizeof distant, call_peeruri(appel));
    encoder_appel(id, sizeof id, call_id(appel));
    const time_t maintenant = time(NULL);
    struct tm local;
    if (localtime_r(&maintenant, &local) == NULL) memset(&local, 0, sizeof local);
    strftime(horodatage, sizeof horodatage, "%Y-%m-%d-%H-%M-%S", &local);
    const char* cote = p->envoi ? "enc" : "dec";
    ++numero_fichier;
    if (distant[0] != '\0')
        snprintf(p->nom, sizeof p->nom, "dump-%s.%lu=>%s-%s-%s.wav", id, numero_fichier, distant, horodatage, cote);
    else
        snprintf(p->nom, sizeof p->nom, "dump-%s.%lu-%s-%s.wav", id, numero_fichier, horodatage, cote);
}

/* Creates the side's file in the core's folder, never over another file (a name taken is named
 * anew). -1 with errno set when it cannot be made; the side has its name either way. */
static int creer(struct piste* p, const struct call* appel) {
    nommer(p, appel);
    if (!p->format_pcm16) {
        errno = ENOTSUP;
        return -1;
    }
    /* The folder is reached through the stand-in's own link; the files themselves never follow one. */
    const int d = open(dossier, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return -1;
    int fd = openat(d, p->nom, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    for (int essai = 0; essai < 100 && fd < 0 && errno == EEXIST; ++essai) {
        nommer(p, appel);
        fd = openat(d, p->nom, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    int erreur = errno;
    if (fd >= 0) {
        uint8_t entete[ENTETE_WAV];
        entete_wav(entete, p->frequence, p->canaux, 0);
        if (!tout_ecrire(fd, entete, sizeof entete)) {
            erreur = errno;
            close(fd);
            (void)unlinkat(d, p->nom, 0);
            fd = -1;
        }
    }
    close(d);
    errno = erreur;
    return fd;
}

static void veiller(void* arg);

/* Every side whose call is now established gets its file. */
static void ouvrir_pistes(void* arg) {
    (void)arg;
    for (struct le* le = list_head(&pistes); le;) {
        struct piste* p = le->data;
        le = le->next;
        if (p->tentee) continue;
        const struct call* appel = appel_de_l_audio(p->audio);
        if (appel == NULL || call_state(appel) != CALL_STATE_ESTABLISHED) continue;
        p->tentee = true;
        pthread_mutex_lock(&verrou);
        const bool arretee = p->appel->arret != 0;
        pthread_mutex_unlock(&verrou);
        /* A side whose other side went already (held at once) has nothing more to record. */
        if (arretee) continue;
        const int fd = creer(p, appel);
        if (fd < 0) {
            signaler_echec(p);
            continue;
        }
        pthread_mutex_lock(&verrou);
        p->fd = fd;
        if (p->appel->debut == 0) p->appel->debut = maintenant_ns();
        pthread_mutex_unlock(&verrou);
        signaler("dump", p->nom);
        tmr_start(&veille, VEILLE_MS, veiller, NULL);
    }
}

/* Where the call's timeline stands for this side, in its frames. Lock held. */
static uint64_t position(const struct piste* p, uint64_t instant) {
    const struct audio_appel* a = p->appel;
    if (a->debut == 0) return 0;
    const uint64_t fin = a->arret != 0 ? a->arret : instant;
    return fin > a->debut ? (fin - a->debut) * p->frequence / 1000000000u : 0;
}

/* Silence up to `trames` frames into the file. Lock held, file open. */
static void combler(struct piste* p, uint64_t trames) {
    static const uint8_t silence[4096];
    const uint64_t cible = trames * p->canaux * sizeof(int16_t);
    while (!p->ecriture_echouee && p->octets < cible) {
        const size_t n = cible - p->octets < sizeof silence ? (size_t)(cible - p->octets) : sizeof silence;
        if (tout_ecrire(p->fd, silence, n)) p->octets += n;
        else p->ecriture_echouee = true;
    }
}

static void piste_detruite(void* arg) {
    struct piste* p = arg;
    list_unlink(&p->le);
    list_unlink(&p->base.envoi.le);
    pthread_mutex_lock(&verrou);
    /* The first side to go stops the call's timeline: the other records nothing more. */
    if (p->appel->arret == 0) p->appel->arret = maintenant_ns();
    if (!p->envoi) p->appel->reception_perdue = true;
    const int fd = p->fd;
    if (fd >= 0) combler(p, position(p, 0));
    p->fd = -1;
    pthread_mutex_unlock(&verrou);
    if (fd >= 0) {
        uint8_t entete[ENTETE_WAV];
        entete_wav(entete, p->frequence, p->canaux, p->octets);
        if (pwrite(fd, entete, sizeof entete, 0) != (ssize_t)sizeof entete) p->ecriture_echouee = true;
        if (close(fd) != 0) p->ecriture_echouee = true;
        if (p->ecriture_echouee) signaler_echec(p);
        signaler(p->envoi ? "close_enc" : "close_dec", p->nom);
    }
    mem_deref(p->appel);
}

/* One side, without a file until its call is established. Never fails but for memory: a
 * recording that cannot be made must not keep the call's other filters from coming up. */
static int preparer(struct piste** sortie, void** ctx, const struct aufilt_prm* prm, const struct audio* audio,
                    bool envoi) {
    if (ctx == NULL || prm == NULL) return EINVAL;
    if (*ctx == NULL) *ctx = mem_zalloc(sizeof(struct audio_appel), NULL);
    else mem_ref(*ctx);
    if (*ctx == NULL) return ENOMEM;
    struct piste* p = mem_zalloc(sizeof *p, piste_detruite);
    if (p == NULL) {
        *ctx = mem_deref(*ctx);
        return ENOMEM;
    }
    p->appel = *ctx;
    p->audio = audio;
    p->envoi = envoi;
    p->fd = -1;
    p->frequence = prm->srate;
    p->canaux = prm->ch;
    p->format_pcm16 = prm->fmt == FORMAT_S16LE && prm->ch > 0 && prm->srate > 0;
    list_append(&pistes, &p->le, p);
    /* The call may be established already (its audio set up again after a hold). */
    tmr_start(&ouverture, 0, ouvrir_pistes, NULL);
    *sortie = p;
    return 0;
}

FILTRE_APPEL_PREPARATIONS(struct piste)

/* A write that fails stops that file; the failure is told at once, from the main thread. A frame
 * that comes once the side fell behind the timeline by more than the tolerance comes after
 * silence that brings it level. */
static void ecrire(struct piste* p, const struct auframe* af) {
    if (af == NULL || af->fmt != FORMAT_S16LE || af->sampv == NULL) return;
    pthread_mutex_lock(&verrou);
    const bool echouait = p->ecriture_echouee;
    if (p->fd >= 0 && !p->ecriture_echouee && p->appel->arret == 0) {
        const uint64_t trames = af->sampc / p->canaux;
        const uint64_t attendu = position(p, maintenant_ns());
        const uint64_t tolerance = (uint64_t)p->frequence * TOLERANCE_MS / 1000;
        if (attendu > trames + tolerance && attendu - trames - tolerance > p->octets / (p->canaux * sizeof(int16_t)))
            combler(p, attendu - trames);
        const size_t taille = af->sampc * sizeof(int16_t);
        if (!p->ecriture_echouee) {
            if (tout_ecrire(p->fd, af->sampv, taille)) p->octets += taille;
            else p->ecriture_echouee = true;
        }
    }
    const bool echoue = !echouait && p->ecriture_echouee;
    pthread_mutex_unlock(&verrou);
    if (echoue) (void)mqueue_push(echecs, 0, NULL);
}

/* Every side whose file failed, or was removed (its folder with it), is told as failed; its file
 * gets nothing more. Main thread. */
static void constater_echecs(void) {
    for (struct le* le = list_head(&pistes); le; le = le->next) {
        struct piste* p = le->data;
        struct stat etat;
        pthread_mutex_lock(&verrou);
        if (p->fd >= 0 && !p->ecriture_echouee && fstat(p->fd, &etat) == 0 && etat.st_nlink == 0)
            p->ecriture_echouee = true;
        const bool echouee = p->fd >= 0 && p->ecriture_echouee;
        pthread_mutex_unlock(&verrou);
        if (echouee) signaler_echec(p);
    }
}

static void echec_recu(int id, void* data, void* arg) {
    (void)id;
    (void)data;
    (void)arg;
    constater_echecs();
}

/* Runs while a file is open. */
static void veiller(void* arg) {
    (void)arg;
    constater_echecs();
    for (struct le* le = list_head(&pistes); le; le = le->next)
        if (((struct piste*)le->data)->fd >= 0) {
            tmr_start(&veille, VEILLE_MS, veiller, NULL);
            return;
        }
}

/* Whether this audio's receiving side went while its sending side stayed (a hold). Main thread. */
static bool reception_perdue(const struct audio* audio) {
    bool perdue = false;
    pthread_mutex_lock(&verrou);
    for (struct le* le = list_head(&pistes); le; le = le->next) {
        const struct piste* p = le->data;
        perdue = perdue || (p->audio == audio && p->appel->reception_perdue);
    }
    pthread_mutex_unlock(&verrou);
    return perdue;
}

static int envoyer(struct aufilt_enc_st* st, struct auframe* af) {
    ecrire((struct piste*)st, af);
    return 0;
}

static int recevoir(struct aufilt_dec_st* st, struct auframe* af) {
    ecrire((struct piste*)st, af);
    return 0;
}

/* A call just established: its sides get their files once every handler of the event has run,
 * so that the control link reports the establishment first. */
static void evenement(struct ua* ua, int ev, struct call* appel, const char* prm, void* arg) {
    (void)ua;
    (void)appel;
    (void)prm;
    (void)arg;
    if (ev == UA_EVENT_CALL_ESTABLISHED) tmr_start(&ouverture, 0, ouvrir_pistes, NULL);
}

static struct aufilt filtre = {
    .name = "quorlin_enregistrement",
    .encupdh = preparer_envoi,
    .ench = envoyer,
    .decupdh = preparer_reception,
    .dech = recevoir,
};

static int ouvrir(void) {
    list_init(&pistes);
    tmr_init(&ouverture);
    tmr_init(&veille);
    strcpy(dossier, ".");
    (void)conf_get_str(conf_cur(), "snd_path", dossier, sizeof dossier);
    int erreur = mqueue_alloc(&echecs, echec_recu, NULL);
    if (erreur == 0) erreur = uag_event_register(evenement, NULL);
    if (erreur == 0) erreur = relance_ouvrir(reception_perdue);
    if (erreur != 0) return erreur;
    aufilt_register(baresip_aufiltl(), &filtre);
    return 0;
}

static int fermer(void) {
    relance_fermer();
    uag_event_unregister(evenement);
    tmr_cancel(&ouverture);
    tmr_cancel(&veille);
    aufilt_unregister(&filtre);
    echecs = mem_deref(echecs);
    return 0;
}

const struct mod_export exports = {"quorlin_enregistrement", "filter", ouvrir, fermer};
