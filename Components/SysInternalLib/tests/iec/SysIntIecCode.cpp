// Stands for downloaded IEC code: built apart from the runtime and loaded after it started, it
// calls the runtime's operators through the addresses it is given, each from a place of its
// own, as compiled IEC code calls them through the runtime's export table.
#include <cstdint>

extern "C" {

// What the test hands over: an operator and its parameter record, per place.
struct IecCallTable {
    void (*pfFirst)(void* pRecord);
    void* pFirstRecord;
    void (*pfSecond)(void* pRecord);
    void* pSecondRecord;
};

// Entered like every IEC function of trycatch: the record holds the data pointer.
__attribute__((visibility("default"), noinline)) void IecCallFirst(void* pRecord) {
    auto* table = *static_cast<IecCallTable**>(pRecord);
    table->pfFirst(table->pFirstRecord);
}

__attribute__((visibility("default"), noinline)) void IecCallSecond(void* pRecord) {
    auto* table = *static_cast<IecCallTable**>(pRecord);
    table->pfSecond(table->pSecondRecord);
}

}  // extern "C"
