/*
 * Keeps keys sorted in a balanced tree and walks them in either direction. An insert or removal
 * recurses to the place of change and repairs nodes on the way back up, so the tree's height
 * changes only at the root. Nodes point to key copies made at insert, and rebalancing moves the
 * pointers, not the bytes. An iterator keeps its path on a small stack and counts itself on the
 * tree, which asserts that no iterator is active before it changes. Init must come before the
 * first insert.
 */
#include "Services/Btree/Btree.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"

namespace {

constexpr char BTREE_POOL_NAME[] = "BTreeSpare";

inline bool IsLeaf(const BtreeNode* node) { return !node->child[0]; }

// The zeroed block matters: null children are what make a new node a leaf, and callers fill in
// only the slots they use.
BtreeNode* NewNode() { return static_cast<BtreeNode*>(MEMALLOCZ(sizeof(BtreeNode))); }

// Where a search key leads in a node: the index of an equal key (*hit set),
// or the child to descend into.
u32 SearchNode(const BtreeNode* node, const void* key, FBtreeCompare compare, void* context, bool* hit) {
    *hit = false;
    if (compare(key, node->key[0], context) < 0)
        return 0;
    // Scanning from the top hits the last of several equal keys in a node. With keys 10, 20, 30
    // and search key 25, 30 is passed over, 20 stops the scan, and i + 1 = 2 names the child
    // between 20 and 30.
    for (u32 i = node->count; i-- > 0;) {
        int c = compare(key, node->key[i], context);
        if (c >= 0) {
            *hit = c == 0;
            return c == 0 ? i : i + 1;
        }
    }
    return 0;
}

}  // namespace

void CBtree::Init(FBtreeCompare compare, u32 keySize, void* context) {
    ASSERT(compare);
    ASSERT(keySize);
    m_root = nullptr;
    m_compare = compare;
    m_context = context;
    m_pool.Init();
    m_keySize = keySize < CBlockPool::MIN_BLOCK ? u32(CBlockPool::MIN_BLOCK) : keySize;
    m_iterators = 0;
}

void* CBtree::CopyKey(const void* key) {
    void* copy = m_pool.Alloc(m_keySize, BTREE_POOL_NAME);
    MemCopy(copy, key, m_keySize);
    return copy;
}

void CBtree::FreeKey(void* key) { m_pool.Free(key, m_keySize); }

void CBtree::BtreeInsert(const void* key) {
    ASSERTMSG(!m_iterators, "!m_iterators");
    void* copy = CopyKey(key);
    if (!m_root) {
        m_root = NewNode();
        m_root->count = 1;
        m_root->key[0] = copy;
        return;
    }
    void* upKey = nullptr;
    BtreeNode* upRight = nullptr;
    // True means the old root split. Putting a new root over both halves deepens every leaf by
    // one, so all leaves stay level.
    if (InsertInto(m_root, copy, &upKey, &upRight)) {
        BtreeNode* root = NewNode();
        root->count = 1;
        root->key[0] = upKey;
        root->child[0] = m_root;
        root->child[1] = upRight;
        m_root = root;
    }
}

bool CBtree::InsertInto(BtreeNode* node, void* key, void** upKey, BtreeNode** upRight) {
    // The place after every key the new one does not sort before.
    u32 pos = node->count;
    while (pos > 0 && m_compare(key, node->key[pos - 1], m_context) < 0)
        --pos;
    BtreeNode* right = nullptr;
    if (!IsLeaf(node)) {
        void* childKey = nullptr;
        if (!InsertInto(node->child[pos], key, &childKey, &right))
            return false;
        // The key lifted from the split child sorts between key[pos - 1] and key[pos], so it goes
        // in at pos and the new right node at pos + 1.
        key = childKey;
    }
    for (u32 i = node->count; i > pos; --i)
        node->key[i] = node->key[i - 1];
    node->key[pos] = key;
    if (right) {
        for (u32 i = node->count + 1; i > pos + 1; --i)
            node->child[i] = node->child[i - 1];
        node->child[pos + 1] = right;
    }
    ++node->count;
    if (node->count <= BTREE_MAX_KEYS)
        return false;
    // 17 keys: 8 stay, 1 goes up, 8 move to a new right node.
    BtreeNode* split = NewNode();
    split->count = BTREE_MIN_KEYS;
    for (u32 i = 0; i < BTREE_MIN_KEYS; ++i)
        split->key[i] = node->key[BTREE_MIN_KEYS + 1 + i];
    // Children 0 to 8 stay with the lower 8 keys, and 9 to 17 move with the upper 8. Clearing the
    // old slots leaves each subtree with one parent.
    if (!IsLeaf(node)) {
        for (u32 i = 0; i <= BTREE_MIN_KEYS; ++i) {
            split->child[i] = node->child[BTREE_MIN_KEYS + 1 + i];
            node->child[BTREE_MIN_KEYS + 1 + i] = nullptr;
        }
    }
    *upKey = node->key[BTREE_MIN_KEYS];
    *upRight = split;
    node->count = BTREE_MIN_KEYS;
    return true;
}

bool CBtree::BtreeRemove(const void* key) {
    ASSERTMSG(!m_iterators, "!m_iterators");
    if (!m_root)
        return false;
    void* removed = nullptr;
    if (!RemoveFrom(m_root, key, &removed))
        return false;
    FreeKey(removed);
    // An empty root is either a leaf that lost its last key, whose null child 0 makes the tree
    // empty, or an inner node whose last two children merged into child 0. SearchNode reads key[0]
    // first, so a node without keys must not stay.
    if (m_root->count == 0) {
        BtreeNode* old = m_root;
        m_root = old->child[0];
        MemFree(old);
    }
    return true;
}

bool CBtree::RemoveFrom(BtreeNode* node, const void* key, void** removed) {
    bool hit;
    u32 i = SearchNode(node, key, m_compare, m_context, &hit);
    if (hit) {
        *removed = node->key[i];
        if (IsLeaf(node)) {
            for (u32 k = i; k + 1 < node->count; ++k)
                node->key[k] = node->key[k + 1];
            --node->count;
            return true;
        }
        // An inner key gives way to its successor, which leaves its leaf.
        node->key[i] = RemoveFirst(node->child[i + 1]);
        FixChild(node, i + 1);
        return true;
    }
    if (IsLeaf(node))
        return false;
    if (!RemoveFrom(node->child[i], key, removed))
        return false;
    // The removal may have left child i with 7 keys. Fixing it can take a key from this node,
    // which the caller one level up then checks.
    FixChild(node, i);
    return true;
}

// Unlinks the smallest key of the subtree but does not free it, because the caller puts it into an
// inner node.
void* CBtree::RemoveFirst(BtreeNode* node) {
    if (IsLeaf(node)) {
        void* first = node->key[0];
        for (u32 k = 0; k + 1 < node->count; ++k)
            node->key[k] = node->key[k + 1];
        --node->count;
        return first;
    }
    void* first = RemoveFirst(node->child[0]);
    FixChild(node, 0);
    return first;
}

// Brings a child that fell to 7 keys back to at least 8. Borrowing is tried first because it
// leaves the parent's count alone; a merge costs the parent a key, so the shortage can travel up
// to the root. The parent has at least one key, so a neighbour exists.
void CBtree::FixChild(BtreeNode* parent, u32 index) {
    BtreeNode* child = parent->child[index];
    if (child->count >= BTREE_MIN_KEYS)
        return;
    bool leaf = IsLeaf(child);
    BtreeNode* left = index > 0 ? parent->child[index - 1] : nullptr;
    BtreeNode* right = index < parent->count ? parent->child[index + 1] : nullptr;
    if (left && left->count > BTREE_MIN_KEYS) {
        for (u32 k = child->count; k > 0; --k)
            child->key[k] = child->key[k - 1];
        if (!leaf)
            for (u32 k = child->count + 1; k > 0; --k)
                child->child[k] = child->child[k - 1];
        // The key must turn through the parent to keep the order: the separator comes down and
        // left's last key replaces it. Left's last child moves along, since its keys lie between
        // those two.
        child->key[0] = parent->key[index - 1];
        if (!leaf) {
            child->child[0] = left->child[left->count];
            left->child[left->count] = nullptr;
        }
        ++child->count;
        parent->key[index - 1] = left->key[left->count - 1];
        --left->count;
        return;
    }
    if (right && right->count > BTREE_MIN_KEYS) {
        child->key[child->count] = parent->key[index];
        if (!leaf)
            child->child[child->count + 1] = right->child[0];
        ++child->count;
        parent->key[index] = right->key[0];
        for (u32 k = 0; k + 1 < right->count; ++k)
            right->key[k] = right->key[k + 1];
        if (!leaf) {
            for (u32 k = 0; k < right->count; ++k)
                right->child[k] = right->child[k + 1];
            right->child[right->count] = nullptr;
        }
        --right->count;
        return;
    }
    // Merge with a neighbour and the separating key.
    u32 sep = left ? index - 1 : index;
    BtreeNode* into = parent->child[sep];
    BtreeNode* from = parent->child[sep + 1];
    // A neighbour that cannot lend has exactly 8 keys, so 8 + 1 separator + 7 makes 16, which just
    // fits.
    into->key[into->count] = parent->key[sep];
    for (u32 k = 0; k < from->count; ++k)
        into->key[into->count + 1 + k] = from->key[k];
    if (!leaf)
        for (u32 k = 0; k <= from->count; ++k)
            into->child[into->count + 1 + k] = from->child[k];
    into->count += 1 + from->count;
    ASSERT(into->count <= BTREE_MAX_KEYS);
    MemFree(from);
    for (u32 k = sep; k + 1 < parent->count; ++k)
        parent->key[k] = parent->key[k + 1];
    for (u32 k = sep + 1; k < parent->count; ++k)
        parent->child[k] = parent->child[k + 1];
    parent->child[parent->count] = nullptr;
    --parent->count;
}

// Returns the tree's own copy, which keeps its address through splits and merges until it is
// removed or the tree is cleared. Among equal keys it is the first one met on the way down.
const void* CBtree::BtreeFind(const void* key, FBtreeCompare compare, void* context) const {
    const BtreeNode* node = m_root;
    while (node) {
        bool hit;
        u32 i = SearchNode(node, key, compare, context, &hit);
        if (hit)
            return node->key[i];
        node = node->child[i];
    }
    return nullptr;
}

void CBtree::FreeNodes(BtreeNode* node) {
    if (!node)
        return;
    if (!IsLeaf(node))
        for (u32 i = 0; i <= node->count; ++i)
            FreeNodes(node->child[i]);
    MemFree(node);
}

void CBtree::BtreeClear() {
    ASSERTMSG(!m_iterators, "!m_iterators");
    FreeNodes(m_root);
    m_root = nullptr;
    // The destructor also comes here, and a tree that never had Init has key size 0 and no pool to
    // destroy.
    if (m_keySize)
        m_pool.Destroy(m_keySize);
}

// The bounds are the separators around the subtree, null where open. A key may equal a bound,
// because equal keys can lie on both sides of a separator. With keys 10 and 20, child 1 gets 10
// and 20, and child 0 gets the inherited low and 10.
bool CBtree::ValidateNode(const BtreeNode* node, u32 depth, u32* leafDepth, const void* low, const void* high) const {
    if (node->count == 0 || node->count > BTREE_MAX_KEYS)
        return false;
    if (node != m_root && node->count < BTREE_MIN_KEYS)
        return false;
    for (u32 i = 0; i < node->count; ++i) {
        if (i && m_compare(node->key[i], node->key[i - 1], m_context) < 0)
            return false;
        if (low && m_compare(node->key[i], low, m_context) < 0)
            return false;
        if (high && m_compare(node->key[i], high, m_context) > 0)
            return false;
    }
    if (IsLeaf(node)) {
        for (u32 i = 0; i <= node->count; ++i)
            if (node->child[i])
                return false;
        if (*leafDepth == 0)
            *leafDepth = depth;
        return *leafDepth == depth;
    }
    for (u32 i = 0; i <= node->count; ++i) {
        if (!node->child[i])
            return false;
        if (!ValidateNode(node->child[i], depth + 1, leafDepth, i ? node->key[i - 1] : low,
                          i < node->count ? node->key[i] : high))
            return false;
    }
    return true;
}

bool CBtree::Validate() const {
    u32 leafDepth = 0;
    return !m_root || ValidateNode(m_root, 1, &leafDepth, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Iterators. A level (node, pos) names the current key when it is the top of
// the stack; below the top it names the key to visit once the subtree being
// walked is done (pos may then be -1 or count for a walk that ends there).

void CBtreeIterator::Start(CBtree* tree, bool forward) {
    ASSERT(tree);
    End();
    m_tree = tree;
    m_forward = forward;
    m_depth = 0;
    ++tree->m_iterators;
}

void CBtreeIterator::PushLeftmost(BtreeNode* node) {
    while (node) {
        ASSERT(m_depth <= BTREE_MAX_DEPTH);
        m_stack[m_depth++] = {node, 0};
        node = node->child[0];
    }
}

void CBtreeIterator::PushRightmost(BtreeNode* node) {
    while (node) {
        ASSERT(m_depth <= BTREE_MAX_DEPTH);
        m_stack[m_depth++] = {node, int(node->count) - 1};
        node = node->child[node->count];
    }
}

// Pops finished levels until one names a key. Running out ends the iterator, so while m_tree is
// set the stack has a top level, which Next and Prev rely on.
const void* CBtreeIterator::Current() {
    while (m_depth) {
        Level& top = m_stack[m_depth - 1];
        if (top.pos >= 0 && top.pos < int(top.node->count))
            return top.node->key[top.pos];
        --m_depth;
    }
    End();
    return nullptr;
}

const void* CBtreeIterator::BeginFirst(CBtree* tree) {
    Start(tree, true);
    PushLeftmost(tree->m_root);
    return Current();
}

const void* CBtreeIterator::BeginLast(CBtree* tree) {
    Start(tree, false);
    PushRightmost(tree->m_root);
    return Current();
}

const void* CBtreeIterator::BeginAt(CBtree* tree, const void* key, bool forward) {
    Start(tree, forward);
    BtreeNode* node = tree->m_root;
    while (node) {
        bool hit;
        u32 i = SearchNode(node, key, tree->m_compare, tree->m_context, &hit);
        ASSERT(m_depth <= BTREE_MAX_DEPTH);
        if (hit) {
            m_stack[m_depth++] = {node, int(i)};
            return Current();
        }
        // Each level passed keeps the key to visit after its subtree: key i going forward, key i -
        // 1 going back. Current pops the level if that index falls outside the node.
        m_stack[m_depth++] = {node, forward ? int(i) : int(i) - 1};
        node = node->child[i];
    }
    End();
    return nullptr;
}

const void* CBtreeIterator::Next() {
    ASSERTMSG(m_forward, "m_forward");
    if (!m_tree)
        return nullptr;
    Level& top = m_stack[m_depth - 1];
    ++top.pos;
    // In an inner node the keys after the old one start in the child to its right, which has the
    // new pos as its index.
    if (top.node->child[0])
        PushLeftmost(top.node->child[top.pos]);
    return Current();
}

const void* CBtreeIterator::Prev() {
    ASSERTMSG(!m_forward, "!m_forward");
    if (!m_tree)
        return nullptr;
    Level& top = m_stack[m_depth - 1];
    // Child pos holds the keys just before the current one, so it is read before pos steps back.
    // From key 3 the walk goes through child 3, then to key 2.
    BtreeNode* left = top.node->child[top.pos];
    --top.pos;
    if (left)
        PushRightmost(left);
    return Current();
}

// Clearing m_tree makes a repeated call harmless, so each Start is uncounted once. The tree must
// outlive an active iterator, whose destructor also ends here.
void CBtreeIterator::End() {
    if (m_tree) {
        ASSERT(m_tree->m_iterators);
        --m_tree->m_iterators;
        m_tree = nullptr;
    }
    m_depth = 0;
}
