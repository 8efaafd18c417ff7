/*
 * Keeps a singly linked queue of untyped pointers, whose operations hold the list's mutex for
 * their whole walk, so other threads see a change complete or not at all. The helpers removeLocked
 * and appendLocked do the linking and expect the mutex to be held. An append to an empty list
 * wakes list_takeheadblocking, and a removal that empties the list wakes list_waituntilempty.
 */
#include "list.h"

#include <cstdlib>

namespace {

// Removes every match with the mutex held; true when something was removed.
bool removeLocked(PLIST list, LIST_MATCH_FUNCTION finder, LIST_ELEMENT_OPERATION removeOp,
                  void* matchField, void* freeArg) {
    bool removed = false;
    // link points at the pointer that leads to the current item, so the first item needs no
    // special case. After a removal link stays put, because it already leads to the successor:
    // with A, B, C and matches A and B, head moves to B, then to C.
    PITEM* link = &list->head;
    while (*link) {
        PITEM item = *link;
        if (finder == nullptr || finder(item->element, matchField)) {
            *link = item->next;
            // The element is saved and its item unlinked first, so removeOp may free the element
            // without leaving the list pointing at it.
            void* element = item->element;
            std::free(item);
            removed = true;
            if (removeOp)
                removeOp(element, freeArg);
        } else {
            link = &item->next;
        }
    }
    return removed;
}

void appendLocked(PLIST list, void* element) {
    PITEM item = static_cast<PITEM>(std::calloc(1, sizeof(ITEM)));
    item->element = element;
    bool wasEmpty = list->head == nullptr;
    PITEM* link = &list->head;
    while (*link)
        link = &(*link)->next;
    *link = item;
    if (wasEmpty)
        pthread_cond_broadcast(&list->nonEmptyCond);
}

}  // namespace

PLIST takeList() {
    PLIST list = static_cast<PLIST>(std::calloc(1, sizeof(LIST)));
    pthread_mutex_init(&list->mutex, nullptr);
    pthread_cond_init(&list->nonEmptyCond, nullptr);
    pthread_cond_init(&list->emptyCond, nullptr);
    return list;
}

// Takes no lock, so no other thread may still use the list or wait on it.
void releaseList(PLIST list) {
    if (!list)
        return;
    // Items left behind would leak; a caller that still has some frees the
    // items (not the elements) here.
    while (list->head) {
        PITEM next = list->head->next;
        std::free(list->head);
        list->head = next;
    }
    pthread_cond_destroy(&list->emptyCond);
    pthread_cond_destroy(&list->nonEmptyCond);
    pthread_mutex_destroy(&list->mutex);
    std::free(list);
}

void list_add(PLIST list, void* element) {
    pthread_mutex_lock(&list->mutex);
    appendLocked(list, element);
    pthread_mutex_unlock(&list->mutex);
}

void list_remove(PLIST list, LIST_MATCH_FUNCTION finderFunction,
                 LIST_ELEMENT_OPERATION removeOperation, void* matchField, void* freeArg) {
    pthread_mutex_lock(&list->mutex);
    // Remembering the earlier state limits the wake-up to a real change from filled to empty. A
    // null finder stands for list_matchFirst, which here removes every element, not one.
    bool hadElements = list->head != nullptr;
    removeLocked(list, finderFunction ? finderFunction : list_matchFirst, removeOperation,
                 matchField, freeArg);
    if (hadElements && list->head == nullptr)
        pthread_cond_broadcast(&list->emptyCond);
    pthread_mutex_unlock(&list->mutex);
}

void list_remove_then_add(PLIST list, LIST_MATCH_FUNCTION finderFunction,
                          LIST_ELEMENT_OPERATION removeOperation,
                          LIST_ELEMENT_OPERATION addOperation, void* finderFunctionArg,
                          void* removeOperationArg, void* addOperationArg, void* element) {
    // Both steps run under one lock, so no other thread finds the old element gone and the new one
    // missing. emptyCond is not signalled, as the list ends up with at least one element.
    pthread_mutex_lock(&list->mutex);
    removeLocked(list, finderFunction ? finderFunction : list_matchFirst, removeOperation,
                 finderFunctionArg, removeOperationArg);
    appendLocked(list, element);
    if (addOperation)
        addOperation(element, addOperationArg);
    pthread_mutex_unlock(&list->mutex);
}

void list_removeAll(PLIST list, LIST_ELEMENT_OPERATION removeOperation, void* removeArg) {
    pthread_mutex_lock(&list->mutex);
    removeLocked(list, list_matchFirst, removeOperation, nullptr, removeArg);
    pthread_cond_broadcast(&list->emptyCond);
    pthread_mutex_unlock(&list->mutex);
}

char list_contains(PLIST list, LIST_MATCH_FUNCTION matchFunction, void* matchField) {
    char found = 0;
    pthread_mutex_lock(&list->mutex);
    for (PITEM item = list->head; item; item = item->next) {
        if (matchFunction == nullptr || matchFunction(item->element, matchField)) {
            found = 1;
            break;
        }
    }
    pthread_mutex_unlock(&list->mutex);
    return found;
}

void list_operation(PLIST list, LIST_MATCH_FUNCTION matchFunction, LIST_ELEMENT_OPERATION operation,
                    void* matchField, void* operationArgs, LIST_OPERATION_HINT hint) {
    pthread_mutex_lock(&list->mutex);
    for (PITEM item = list->head; item; item = item->next) {
        if (matchFunction == nullptr || matchFunction(item->element, matchField)) {
            if (operation)
                operation(item->element, operationArgs);
            // HINT_ONE_ONLY ends the walk after the first match, even when operation is null.
            if (hint == HINT_ONE_ONLY)
                break;
        }
    }
    pthread_mutex_unlock(&list->mutex);
}

void list_operation_conditional_with_termination(
    PLIST list, LIST_CONDITION_FUNCTION conditionalFunction, LIST_MATCH_FUNCTION matchFunction,
    LIST_ELEMENT_OPERATION operation, LIST_TERMINATION_OPERATION terminationOperation,
    void* conditionalFunctionArg, void* matchFunctionArg, void* operationArg,
    void* terminationArg) {
    pthread_mutex_lock(&list->mutex);
    // The condition is tested once, under the same lock as the walk. terminationOperation runs
    // after the walk even if nothing matched, and is skipped together with it when the condition
    // fails.
    if (conditionalFunction == nullptr || conditionalFunction(conditionalFunctionArg)) {
        for (PITEM item = list->head; item; item = item->next) {
            if (matchFunction == nullptr || matchFunction(item->element, matchFunctionArg)) {
                if (operation)
                    operation(item->element, operationArg);
            }
        }
        if (terminationOperation)
            terminationOperation(terminationArg);
    }
    pthread_mutex_unlock(&list->mutex);
}

int list_size(PLIST list) {
    int count = 0;
    pthread_mutex_lock(&list->mutex);
    for (PITEM item = list->head; item; item = item->next)
        ++count;
    pthread_mutex_unlock(&list->mutex);
    return count;
}

void list_waituntilempty(PLIST list) {
    pthread_mutex_lock(&list->mutex);
    // Rechecking head guards against spurious wake-ups and against an element added before this
    // thread regains the mutex.
    while (list->head)
        pthread_cond_wait(&list->emptyCond, &list->mutex);
    pthread_mutex_unlock(&list->mutex);
}

// Takes elements in the order they were added and hands them to the caller. A null result is a
// stored null element, since the call does not return while the list is empty.
void* list_takeheadblocking(PLIST list) {
    pthread_mutex_lock(&list->mutex);
    while (list->head == nullptr)
        pthread_cond_wait(&list->nonEmptyCond, &list->mutex);
    PITEM item = list->head;
    list->head = item->next;
    void* element = item->element;
    std::free(item);
    if (list->head == nullptr)
        pthread_cond_broadcast(&list->emptyCond);
    pthread_mutex_unlock(&list->mutex);
    return element;
}

char list_matchFirst(void*, void*) {
    return 1;
}

void list_freeSimpleElement(void* element, void*) {
    std::free(element);
}
