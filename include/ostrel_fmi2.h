/*
 * Ostrel: FMI 2.0 co-simulation interface.
 *
 * The types below are this project's own declarations with the ABI of the
 * FMI 2.0 standard on 64-bit Linux: status and enums are 32-bit ints, value
 * references unsigned 32-bit, counts size_t, fmi2Boolean an int, handles
 * pointers. The library exports the 25 common and 9 co-simulation functions
 * under their plain names (no model-identifier prefix) and no model-exchange
 * function.
 *
 * Only Real variables exist: value references 1..40 name the signals in the
 * order of ostrel_signals.def; 0 and anything above 40 name nothing. All
 * instances share one controller: instantiating or resetting any instance
 * re-initialises it, stepping any instance advances it.
 */
#ifndef OSTREL_FMI2_H
#define OSTREL_FMI2_H

#include <stddef.h>
#include <stdint.h>

#include "ostrel.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void *fmi2Component;
typedef void *fmi2ComponentEnvironment;
typedef void *fmi2FMUstate;
typedef uint32_t fmi2ValueReference;
typedef double fmi2Real;
typedef int fmi2Integer;
typedef int fmi2Boolean;
typedef char fmi2Char;
typedef const fmi2Char *fmi2String;
typedef char fmi2Byte;

#define fmi2True 1
#define fmi2False 0

typedef enum fmi2Status {
    fmi2OK = 0,
    fmi2Warning = 1,
    fmi2Discard = 2,
    fmi2Error = 3,
    fmi2Fatal = 4,
    fmi2Pending = 5
} fmi2Status;

typedef enum fmi2Type { fmi2ModelExchange = 0, fmi2CoSimulation = 1 } fmi2Type;

typedef enum fmi2StatusKind {
    fmi2DoStepStatus = 0,
    fmi2PendingStatus = 1,
    fmi2LastSuccessfulTime = 2,
    fmi2Terminated = 3
} fmi2StatusKind;

/* Host callbacks handed to fmi2Instantiate. Ostrel never calls them. */
typedef struct fmi2CallbackFunctions {
    void (*logger)(fmi2ComponentEnvironment env, fmi2String instanceName, fmi2Status status,
                   fmi2String category, fmi2String message, ...);
    void *(*allocateMemory)(size_t nobj, size_t size);
    void (*freeMemory)(void *obj);
    void (*stepFinished)(fmi2ComponentEnvironment env, fmi2Status status);
    fmi2ComponentEnvironment componentEnvironment;
} fmi2CallbackFunctions;

/* ---- Common functions ----------------------------------------------------- */

/* "default" */
OSTREL_API const char *fmi2GetTypesPlatform(void);
/* "2.0" */
OSTREL_API const char *fmi2GetVersion(void);
/* fmi2OK; nothing is ever logged. */
OSTREL_API fmi2Status fmi2SetDebugLogging(fmi2Component c, fmi2Boolean loggingOn,
                                          size_t nCategories, const fmi2String categories[]);
/* A new instance (time 0) holding the instanceName pointer, never read;
 * re-initialises the shared controller (kestu_init). Every other argument is
 * ignored. NULL when the record cannot be allocated; the controller is then
 * left as it was. */
OSTREL_API fmi2Component fmi2Instantiate(fmi2String instanceName, fmi2Type fmuType,
                                         fmi2String fmuGUID, fmi2String fmuResourceLocation,
                                         const fmi2CallbackFunctions *functions,
                                         fmi2Boolean visible, fmi2Boolean loggingOn);
/* Releases the instance; NULL does nothing. The controller is untouched. */
OSTREL_API void fmi2FreeInstance(fmi2Component c);
/* Sets the instance's time to startTime (not for NULL); fmi2OK. */
OSTREL_API fmi2Status fmi2SetupExperiment(fmi2Component c, fmi2Boolean toleranceDefined,
                                          fmi2Real tolerance, fmi2Real startTime,
                                          fmi2Boolean stopTimeDefined, fmi2Real stopTime);
OSTREL_API fmi2Status fmi2EnterInitializationMode(fmi2Component c);
OSTREL_API fmi2Status fmi2ExitInitializationMode(fmi2Component c);
OSTREL_API fmi2Status fmi2Terminate(fmi2Component c);
/* Time 0 (not for NULL), then kestu_init() in any case; fmi2OK. */
OSTREL_API fmi2Status fmi2Reset(fmi2Component c);

/* Copies signals into value[] in array order. A reference that names nothing
 * answers fmi2Error at once, with the earlier elements already written.
 * nvr > 0 with a NULL array answers fmi2Error and touches nothing. */
OSTREL_API fmi2Status fmi2GetReal(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                  fmi2Real value[]);
/* Stores value[] into the signals in array order, any double accepted; same
 * error rules as fmi2GetReal (earlier writes stay). */
OSTREL_API fmi2Status fmi2SetReal(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                  const fmi2Real value[]);

/* There are no Integer, Boolean or String variables: fmi2Error. */
OSTREL_API fmi2Status fmi2GetInteger(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                     fmi2Integer value[]);
OSTREL_API fmi2Status fmi2GetBoolean(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                     fmi2Boolean value[]);
OSTREL_API fmi2Status fmi2GetString(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                    fmi2String value[]);
OSTREL_API fmi2Status fmi2SetInteger(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                     const fmi2Integer value[]);
OSTREL_API fmi2Status fmi2SetBoolean(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                     const fmi2Boolean value[]);
OSTREL_API fmi2Status fmi2SetString(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                    const fmi2String value[]);

/* FMU state and directional derivatives are not supported: fmi2Error. */
OSTREL_API fmi2Status fmi2GetFMUstate(fmi2Component c, fmi2FMUstate *FMUstate);
OSTREL_API fmi2Status fmi2SetFMUstate(fmi2Component c, fmi2FMUstate FMUstate);
OSTREL_API fmi2Status fmi2FreeFMUstate(fmi2Component c, fmi2FMUstate *FMUstate);
OSTREL_API fmi2Status fmi2SerializedFMUstateSize(fmi2Component c, fmi2FMUstate FMUstate,
                                                 size_t *size);
OSTREL_API fmi2Status fmi2SerializeFMUstate(fmi2Component c, fmi2FMUstate FMUstate,
                                            fmi2Byte serializedState[], size_t size);
OSTREL_API fmi2Status fmi2DeSerializeFMUstate(fmi2Component c, const fmi2Byte serializedState[],
                                              size_t size, fmi2FMUstate *FMUstate);
OSTREL_API fmi2Status fmi2GetDirectionalDerivative(fmi2Component c,
                                                   const fmi2ValueReference vUnknown_ref[],
                                                   size_t nUnknown,
                                                   const fmi2ValueReference vKnown_ref[],
                                                   size_t nKnown, const fmi2Real dvKnown[],
                                                   fmi2Real dvUnknown[]);

/* ---- Co-simulation functions ---------------------------------------------- */

/* fmi2Error for NULL. Otherwise time = currentCommunicationPoint +
 * communicationStepSize, one kestu_step(time, communicationStepSize), and
 * fmi2OK whatever the step did (a trip shows in the fault signal). */
OSTREL_API fmi2Status fmi2DoStep(fmi2Component c, fmi2Real currentCommunicationPoint,
                                 fmi2Real communicationStepSize,
                                 fmi2Boolean noSetFMUStatePriorToCurrentPoint);
/* Steps always complete: fmi2OK, nothing to cancel. */
OSTREL_API fmi2Status fmi2CancelStep(fmi2Component c);
/* No input interpolation, no output derivatives: fmi2Error. */
OSTREL_API fmi2Status fmi2SetRealInputDerivatives(fmi2Component c, const fmi2ValueReference vr[],
                                                  size_t nvr, const fmi2Integer order[],
                                                  const fmi2Real value[]);
OSTREL_API fmi2Status fmi2GetRealOutputDerivatives(fmi2Component c, const fmi2ValueReference vr[],
                                                   size_t nvr, const fmi2Integer order[],
                                                   fmi2Real value[]);
/* No status information: fmi2Discard, *value left as it was. */
OSTREL_API fmi2Status fmi2GetStatus(fmi2Component c, const fmi2StatusKind s, fmi2Status *value);
OSTREL_API fmi2Status fmi2GetRealStatus(fmi2Component c, const fmi2StatusKind s, fmi2Real *value);
OSTREL_API fmi2Status fmi2GetIntegerStatus(fmi2Component c, const fmi2StatusKind s,
                                           fmi2Integer *value);
OSTREL_API fmi2Status fmi2GetBooleanStatus(fmi2Component c, const fmi2StatusKind s,
                                           fmi2Boolean *value);
OSTREL_API fmi2Status fmi2GetStringStatus(fmi2Component c, const fmi2StatusKind s,
                                          fmi2String *value);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_FMI2_H */
