// An in-memory B-tree of fixed-size keys in the order of a caller's
// comparator. Nodes hold 1 to 16 keys (every node but the root at least 8);
// keys are copied into blocks of a pool. Equal keys are kept, a new one after
// those already stored. No lock: one owner serialises its use.
#pragma once

#include "Core/Basics/Types.h"
#include "Services/TempHeap/TempHeap.h"

// Negative when the search key sorts before the stored key, 0 when equal,
// positive when after.
typedef int (*FBtreeCompare)(const void* searchKey, const void* storedKey, void* context);

constexpr u32 BTREE_MAX_KEYS = 16;
constexpr u32 BTREE_MIN_KEYS = 8;
constexpr u32 BTREE_MAX_DEPTH = 8;

struct BtreeNode {
    u32 count;
    void* key[BTREE_MAX_KEYS + 1];             // one more while a node splits
    BtreeNode* child[BTREE_MAX_KEYS + 2];      // all null in a leaf
};

class CBtree {
public:
    CBtree() = default;
    CBtree(const CBtree&) = delete;
    CBtree& operator=(const CBtree&) = delete;
    ~CBtree() { BtreeClear(); }

    void Init(FBtreeCompare compare, u32 keySize, void* context = nullptr);

    void BtreeInsert(const void* key);
    // Removes the first stored key the descent finds equal; false when none.
    bool BtreeRemove(const void* key);
    // The stored key found equal, or null. A caller's comparator must agree
    // with the tree's order.
    const void* BtreeFind(const void* key, FBtreeCompare compare, void* context) const;
    const void* BtreeFind(const void* key) const { return BtreeFind(key, m_compare, m_context); }
    void BtreeClear();

    bool IsEmpty() const { return !m_root; }
    u32 KeySize() const { return m_keySize; }
    // Checks the node rules and the order of every key (tests and checks).
    bool Validate() const;

private:
    friend class CBtreeIterator;

    void* CopyKey(const void* key);
    void FreeKey(void* key);
    // Inserts below node; a split hands back the key and right node to lift.
    bool InsertInto(BtreeNode* node, void* key, void** upKey, BtreeNode** upRight);
    bool RemoveFrom(BtreeNode* node, const void* key, void** removed);
    void* RemoveFirst(BtreeNode* node);
    void FixChild(BtreeNode* parent, u32 index);
    void FreeNodes(BtreeNode* node);
    bool ValidateNode(const BtreeNode* node, u32 depth, u32* leafDepth, const void* low, const void* high) const;

    BtreeNode* m_root = nullptr;
    FBtreeCompare m_compare = nullptr;
    void* m_context = nullptr;
    CBlockPool m_pool{};
    u32 m_keySize = 0;
    u32 m_iterators = 0;
};

// Walks the keys in order (forward) or in reverse. Begin* counts an active
// iterator on the tree, and ending or running off the end uncounts it; while
// one is active the tree must not change.
class CBtreeIterator {
public:
    ~CBtreeIterator() { End(); }

    const void* BeginFirst(CBtree* tree);
    const void* BeginLast(CBtree* tree);
    // Starts at a stored key equal to key (ends at once when there is none).
    const void* BeginAt(CBtree* tree, const void* key, bool forward);
    const void* Next();
    const void* Prev();
    void End();

private:
    struct Level {
        BtreeNode* node;
        int pos;
    };
    void Start(CBtree* tree, bool forward);
    void PushLeftmost(BtreeNode* node);
    void PushRightmost(BtreeNode* node);
    const void* Current();

    CBtree* m_tree = nullptr;
    bool m_forward = true;
    u32 m_depth = 0;
    Level m_stack[BTREE_MAX_DEPTH + 1];
};
