/* Loaded into the stand-in's baresip with the control-port guard (same library).
 *
 * When a blind transfer fails (the transferee's NOTIFY carries a final failure, or the REFER
 * itself is refused), baresip 1.0.0 reports TRANSFER_FAILED and then drops its own reference to
 * the call: the call is destroyed and the caller gets a BYE, although the user asked for nothing
 * of the kind and would lose the caller. Here, on that one event, the call takes one reference
 * more, which baresip's drop then takes back: the call stays, the core holds it and tells the
 * user, and it ends as any call does (a hang-up or the peer's BYE releases the last reference).
 *
 * baresip exports its functions to its modules; they are looked up at run time, as no header of
 * baresip or libre is installed. The event's number and the handler's form are those of 1.0.0,
 * the only engine this library is preloaded into. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>

#include "garde_transfert.h"

/* enum ua_event of baresip 1.0.0: UA_EVENT_CALL_TRANSFER_FAILED. */
enum { GARDE_TRANSFERT_ECHOUE = 13 };

typedef void (*garde_evenement_t)(void* ua, int evenement, void* appel, const char* parametre, void* arg);
typedef int (*garde_inscrire_t)(garde_evenement_t, void*);
typedef void* (*garde_reference_t)(void*);

static garde_reference_t garde_mem_ref = NULL;

static void garde_sur_evenement(void* ua, int evenement, void* appel, const char* parametre, void* arg) {
    (void)ua;
    (void)parametre;
    (void)arg;
    if (evenement == GARDE_TRANSFERT_ECHOUE && appel != NULL) garde_mem_ref(appel);
}

void garde_transfert_installer(void) {
    /* Once baresip runs its loop (its first accepted connection): its user-agent list is made. */
    static int fait = 0;
    if (fait) return;
    fait = 1;
    garde_inscrire_t inscrire = (garde_inscrire_t)dlsym(RTLD_DEFAULT, "uag_event_register");
    garde_mem_ref = (garde_reference_t)dlsym(RTLD_DEFAULT, "mem_ref");
    if (inscrire == NULL || garde_mem_ref == NULL) return;
    (void)inscrire(garde_sur_evenement, NULL);
}
