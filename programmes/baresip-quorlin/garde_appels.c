/* Loaded into the stand-in's baresip with the control-port guard (same library).
 *
 * A call is named, from baresip to the core and back, by its SIP Call-ID: the stand-in reads a
 * command's call id as its first word, and baresip finds the call by that id. An incoming call
 * whose Call-ID holds white space, or whose Call-ID another call already has, could be shown but
 * never answered, refused nor ended: the command would reach no call, or the other one, and the
 * call would ring on. The recording of a call is named after its Call-ID reduced to letters and
 * digits, which the core matches with the call's id: two calls reducing to one name would have
 * their recordings confused.
 *
 * So such an INVITE is refused here, before baresip makes a call of it, with a status that says
 * why; the caller is told at once and no event of it reaches the stand-in:
 *   400 "Malformed Call-ID"       empty, or white space in it
 *   400 "Call-ID Already In Use"  as a call of the engine's, or one of the last incoming calls,
 *                                 once reduced to letters and digits
 * baresip hands each new INVITE to the handler it gives libre's session listener; the listener is
 * taken here (interposed) and its handler wrapped. */

#define _GNU_SOURCE
#include <ctype.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>

#include "baresip_1_0_0.h"

typedef int (*garde_ecoute_t)(struct sipsess_sock**, struct sip*, int, sipsess_conn_h*, void*);

static sipsess_conn_h* garde_appels_suite = NULL;
static struct sip* garde_appels_sip = NULL;

/* The last incoming calls' reduced Call-IDs: an id ended a moment ago names its recording still.
 * A recording's name keeps the first 32 letters and digits of its call's id: so does the test. */
enum { GARDE_APPELS_RECENTS = 64, GARDE_APPELS_TAILLE_ID = 33 };
static char garde_appels_recents[GARDE_APPELS_RECENTS][GARDE_APPELS_TAILLE_ID];
static unsigned garde_appels_suivant = 0;

/* `texte` reduced to its letters and digits, as the recordings are named; cut at the bound. */
static void garde_appels_reduire(const char* texte, size_t taille, char* sortie) {
    size_t n = 0;
    for (size_t i = 0; i < taille && n + 1 < GARDE_APPELS_TAILLE_ID; ++i)
        if ((texte[i] >= 'a' && texte[i] <= 'z') || (texte[i] >= 'A' && texte[i] <= 'Z') ||
            (texte[i] >= '0' && texte[i] <= '9'))
            sortie[n++] = texte[i];
    sortie[n] = '\0';
}

static bool garde_appels_id_pris(const char* reduit) {
    for (unsigned i = 0; i < GARDE_APPELS_RECENTS; ++i)
        if (garde_appels_recents[i][0] != '\0' && strcmp(garde_appels_recents[i], reduit) == 0) return true;
    /* The engine's live calls, its outgoing ones among them. */
    for (struct le* ua = list_head(uag_list()); ua != NULL; ua = ua->next) {
        for (struct le* appel = list_head(ua_calls(ua->data)); appel != NULL; appel = appel->next) {
            const char* id = call_id(appel->data);
            char autre[GARDE_APPELS_TAILLE_ID];
            garde_appels_reduire(id, id != NULL ? strlen(id) : 0, autre);
            if (strcmp(autre, reduit) == 0) return true;
        }
    }
    return false;
}

static void garde_appels_nouvel_appel(const struct sip_msg* msg, void* arg) {
    const struct pl* id = &msg->callid;
    bool malforme = id->l == 0;
    for (size_t i = 0; i < id->l && !malforme; ++i) malforme = isspace((unsigned char)id->p[i]);
    if (malforme) {
        (void)sip_treply(NULL, garde_appels_sip, msg, 400, "Malformed Call-ID");
        return;
    }
    char reduit[GARDE_APPELS_TAILLE_ID];
    garde_appels_reduire(id->p, id->l, reduit);
    if (garde_appels_id_pris(reduit)) {
        (void)sip_treply(NULL, garde_appels_sip, msg, 400, "Call-ID Already In Use");
        return;
    }
    memcpy(garde_appels_recents[garde_appels_suivant], reduit, sizeof reduit);
    garde_appels_suivant = (garde_appels_suivant + 1) % GARDE_APPELS_RECENTS;
    garde_appels_suite(msg, arg);
}

int sipsess_listen(struct sipsess_sock** sockp, struct sip* sip, int htsize, sipsess_conn_h* connh, void* arg) {
    static garde_ecoute_t reel = NULL;
    if (reel == NULL) reel = (garde_ecoute_t)dlsym(RTLD_NEXT, "sipsess_listen");
    if (reel == NULL) return ENOSYS;
    /* baresip listens once; a second listener would keep its own handler. */
    if (garde_appels_suite != NULL || connh == NULL) return reel(sockp, sip, htsize, connh, arg);
    garde_appels_suite = connh;
    garde_appels_sip = sip;
    return reel(sockp, sip, htsize, garde_appels_nouvel_appel, arg);
}
