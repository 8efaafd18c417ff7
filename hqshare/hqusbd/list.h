#pragma once
// The locked list that holds all shared state of the USB-sharing core. The
// list owns its items, never its elements; a null element is legal and
// serves blocking consumers as their stop marker. Callbacks run with the
// list's mutex held and must not call into the same list.
#include <pthread.h>

#include <cstddef>

typedef struct _ITEM {
    void* element;
    struct _ITEM* next;
} ITEM, *PITEM;

typedef struct _LIST {
    pthread_mutex_t mutex;
    pthread_cond_t nonEmptyCond;
    pthread_cond_t emptyCond;
    PITEM head;
} LIST, *PLIST;

enum LIST_OPERATION_HINT { HINT_MULTIPLE = 0, HINT_ONE_ONLY = 1 };

typedef char (*LIST_MATCH_FUNCTION)(void* element, void* matchField);
typedef void (*LIST_ELEMENT_OPERATION)(void* element, void* arg);
typedef char (*LIST_CONDITION_FUNCTION)(void* arg);
typedef void (*LIST_TERMINATION_OPERATION)(void* arg);

PLIST takeList();
void releaseList(PLIST list);
void list_add(PLIST list, void* element);
void list_remove(PLIST list, LIST_MATCH_FUNCTION finderFunction,
                 LIST_ELEMENT_OPERATION removeOperation, void* matchField, void* freeArg);
void list_remove_then_add(PLIST list, LIST_MATCH_FUNCTION finderFunction,
                          LIST_ELEMENT_OPERATION removeOperation,
                          LIST_ELEMENT_OPERATION addOperation, void* finderFunctionArg,
                          void* removeOperationArg, void* addOperationArg, void* element);
void list_removeAll(PLIST list, LIST_ELEMENT_OPERATION removeOperation, void* removeArg);
char list_contains(PLIST list, LIST_MATCH_FUNCTION matchFunction, void* matchField);
void list_operation(PLIST list, LIST_MATCH_FUNCTION matchFunction, LIST_ELEMENT_OPERATION operation,
                    void* matchField, void* operationArgs, LIST_OPERATION_HINT hint);
void list_operation_conditional_with_termination(
    PLIST list, LIST_CONDITION_FUNCTION conditionalFunction, LIST_MATCH_FUNCTION matchFunction,
    LIST_ELEMENT_OPERATION operation, LIST_TERMINATION_OPERATION terminationOperation,
    void* conditionalFunctionArg, void* matchFunctionArg, void* operationArg, void* terminationArg);
int list_size(PLIST list);
void list_waituntilempty(PLIST list);
void* list_takeheadblocking(PLIST list);
char list_matchFirst(void* element, void* matchField);
void list_freeSimpleElement(void* element, void* arg);
