#include "card/util/TLV.h"

#include <cstring>
#include <utility>

namespace card
{
namespace util
{

namespace
{

int tagLengthOf(std::uint32_t tag)
{
    if (tag < 0x100)
        return 1;
    if (tag <= 0xFFFF)
        return 2;
    return tag < 0x1000000 ? 3 : 4;
}

std::size_t lengthFieldSize(std::size_t content)
{
    return content < 128 ? 1 : (content < 256 ? 2 : 3);
}

} // namespace

TLV::TLV() = default;

TLV::TLV(std::uint32_t tag)
{
    SetTag(tag);
}

TLV::TLV(std::uint32_t tag, const qv::Buffer &contents)
{
    SetTag(tag);
    if (contents.size() > 0xFFFF)
        QV_THROW(qv::IllegalArgumentException, "stm_err_data_too_long");
    SetContents(contents.data(), static_cast<std::int32_t>(contents.size()));
}

TLV::TLV(const TLV &other, NoSiblings) : tag_(other.tag_), tagLength_(other.tagLength_), contents_(other.contents_)
{
    firstChild_ = copyChain(other.firstChild_.get(), lastChild_);
}

TLV::TLV(const TLV &other) : TLV(other, NoSiblings())
{
    TLV *last = nullptr;
    nextSibling_ = copyChain(other.nextSibling_.get(), last);
}

TLV &TLV::operator=(const TLV &other)
{
    if (this != &other) {
        TLV copy(other);
        swap(copy);
    }
    return *this;
}

TLV::~TLV()
{
    destroyChain(std::move(firstChild_));
    destroyChain(std::move(nextSibling_));
}

void TLV::swap(TLV &other) noexcept
{
    std::swap(tag_, other.tag_);
    std::swap(tagLength_, other.tagLength_);
    contents_.swap(other.contents_);
    nextSibling_.swap(other.nextSibling_);
    firstChild_.swap(other.firstChild_);
    std::swap(lastChild_, other.lastChild_);
}

// Copies a sibling chain node by node; only nesting recurses.
std::unique_ptr<TLV> TLV::copyChain(const TLV *first, TLV *&last)
{
    std::unique_ptr<TLV> head;
    last = nullptr;
    for (const TLV *src = first; src; src = src->nextSibling_.get()) {
        std::unique_ptr<TLV> node(new TLV(*src, NoSiblings()));
        TLV *raw = node.get();
        if (last)
            last->nextSibling_ = std::move(node);
        else
            head = std::move(node);
        last = raw;
    }
    return head;
}

// Takes a subtree apart without recursion: a first child is rotated up in
// front of its parent until the node at the root has none, then the root is
// freed and its sibling takes its place. Every node is freed with its links
// already cleared, so no destructor below this one recurses.
void TLV::destroyChain(std::unique_ptr<TLV> root) noexcept
{
    while (root) {
        if (root->firstChild_) {
            std::unique_ptr<TLV> child = std::move(root->firstChild_);
            root->firstChild_ = std::move(child->nextSibling_);
            child->nextSibling_ = std::move(root);
            root = std::move(child);
        } else {
            std::unique_ptr<TLV> next = std::move(root->nextSibling_);
            root = std::move(next);
        }
    }
}

bool TLV::isConstructedTag(std::uint32_t tag, int tagLength) const noexcept
{
    return tagLength > 0 && ((tag >> (8 * (tagLength - 1))) & 0x20) != 0;
}

void TLV::SetTag(std::uint32_t tag)
{
    const int length = tagLengthOf(tag);
    const bool constructed = isConstructedTag(tag, length);
    if (firstChild_ && !constructed)
        QV_THROW(qv::IllegalArgumentException, "stm_err_tlv_constr_bit");
    if (!contents_.empty() && constructed)
        QV_THROW(qv::IllegalArgumentException, "stm_err_tlv_constr_bit");
    tag_ = tag;
    tagLength_ = length;
}

void TLV::SetContents(const unsigned char *bytes, std::int32_t length)
{
    // A negative count is no length at all; it is refused like an oversized one.
    if (length < 0 || length >= 0x10000)
        QV_THROW(qv::IllegalArgumentException, "stm_err_data_too_long");
    if (length == 0) {
        contents_.clear();
        return;
    }
    contents_ = qv::Buffer(bytes, static_cast<std::size_t>(length));
}

void TLV::RawAppendChild(const TLV &node)
{
    if (!contents_.empty())
        QV_THROW(qv::IllegalArgumentException, "stm_err_tlv_structure");
    if (tagLength_ != 0 && !isConstructedTag(tag_, tagLength_))
        QV_THROW(qv::IllegalArgumentException, "stm_err_tlv_constr_bit");
    // The copy is complete before it is linked, so a node may append itself.
    std::unique_ptr<TLV> copy = std::make_unique<TLV>(node);
    TLV *tail = copy.get();
    while (tail->nextSibling_)
        tail = tail->nextSibling_.get();
    if (lastChild_)
        lastChild_->nextSibling_ = std::move(copy);
    else
        firstChild_ = std::move(copy);
    lastChild_ = tail;
}

void TLV::appendScanned(std::unique_ptr<TLV> node) noexcept
{
    TLV *raw = node.get();
    if (lastChild_)
        lastChild_->nextSibling_ = std::move(node);
    else
        firstChild_ = std::move(node);
    lastChild_ = raw;
}

// Child chain plus contents: the byte count under this node's length field.
std::size_t TLV::contentLength() const
{
    std::size_t length = contents_.size();
    if (firstChild_)
        length += firstChild_->encodedLength();
    return length;
}

// This node and its subtree, without its siblings.
std::size_t TLV::nodeLength() const
{
    const std::size_t content = contentLength();
    if (tagLength_ == 0)
        return content;
    return static_cast<std::size_t>(tagLength_) + lengthFieldSize(content) + content;
}

std::size_t TLV::encodedLength() const
{
    std::size_t total = 0;
    for (const TLV *node = this; node; node = node->nextSibling_.get())
        total += node->nodeLength();
    return total;
}

void TLV::checkWritable() const
{
    if (firstChild_) {
        if (tagLength_ != 0 && !isConstructedTag(tag_, tagLength_))
            QV_THROW(qv::IllegalArgumentException, "stm_err_tlv_constr_bit");
        if (!contents_.empty())
            QV_THROW(qv::IllegalArgumentException, "stm_err_tlv_structure");
    }
}

void TLV::writeNode(unsigned char *out, std::size_t &pos) const
{
    checkWritable();
    if (tagLength_ != 0) {
        const std::size_t content = contentLength();
        // The length forms end at two bytes; larger content cannot be written.
        if (content > 0xFFFF)
            QV_THROW(qv::IllegalArgumentException, "stm_err_data_too_long");
        for (int i = tagLength_; i-- > 0;)
            out[pos++] = static_cast<unsigned char>(tag_ >> (8 * i));
        if (content < 128) {
            out[pos++] = static_cast<unsigned char>(content);
        } else if (content < 256) {
            out[pos++] = 0x81;
            out[pos++] = static_cast<unsigned char>(content);
        } else {
            out[pos++] = 0x82;
            out[pos++] = static_cast<unsigned char>(content >> 8);
            out[pos++] = static_cast<unsigned char>(content);
        }
    }
    // A tagless node has no header; contents it was given stand as they are,
    // so that what is written matches what encodedLength counts.
    if (!contents_.empty()) {
        std::memcpy(out + pos, contents_.data(), contents_.size());
        pos += contents_.size();
    }
    if (firstChild_)
        firstChild_->writeChain(out, pos);
}

void TLV::writeChain(unsigned char *out, std::size_t &pos) const
{
    for (const TLV *node = this; node; node = node->nextSibling_.get())
        node->writeNode(out, pos);
}

qv::Buffer TLV::RawWriteTLV() const
{
    checkWritable();
    qv::Buffer out(nodeLength());
    std::size_t pos = 0;
    writeNode(out.data(), pos);
    return out;
}

qv::Buffer TLV::RawWriteTLVStream() const
{
    for (const TLV *node = this; node; node = node->nextSibling_.get())
        node->checkWritable();
    qv::Buffer out(encodedLength());
    std::size_t pos = 0;
    writeChain(out.data(), pos);
    return out;
}

std::size_t TLV::ReadLength(const unsigned char *bytes, std::size_t &pos, std::size_t end)
{
    if (pos >= end)
        QV_THROW(qv::IllegalArgumentException, "stm_err_tlv_end_reached");
    std::size_t length = bytes[pos++];
    if (length == 0x81) {
        if (pos >= end)
            QV_THROW(qv::IllegalArgumentException, "stm_err_tlv_end_reached");
        length = bytes[pos++];
    } else if (length == 0x82) {
        if (end - pos < 2)
            QV_THROW(qv::IllegalArgumentException, "stm_err_tlv_end_reached");
        length = (static_cast<std::size_t>(bytes[pos]) << 8) | bytes[pos + 1];
        pos += 2;
    } else if (length & 0x80) {
        QV_THROW(qv::IllegalArgumentException, "stm_err_tlv_invalid_length_field");
    }
    if (length > end - pos)
        QV_THROW(qv::IllegalArgumentException, "stm_err_tlv_end_reached");
    return length;
}

void TLV::ScanTLV(const unsigned char *bytes, std::size_t position, std::size_t end, std::unique_ptr<TLV> &node,
                  std::size_t &next)
{
    scanOne(bytes, position, end, 1, node, next);
}

void TLV::scanOne(const unsigned char *bytes, std::size_t position, std::size_t end, int depth,
                  std::unique_ptr<TLV> &node, std::size_t &next)
{
    if (depth > MaxDepth)
        QV_THROW(qv::IllegalArgumentException, "stm_err_tlv_too_deep");
    if (!bytes || position >= end)
        QV_THROW(qv::IllegalArgumentException, "stm_err_tlv_end_reached");

    std::size_t pos = position;
    std::uint32_t tag = bytes[pos++];
    if ((tag & 0x1F) == 0x1F) {
        if (pos >= end)
            QV_THROW(qv::IllegalArgumentException, "stm_err_tlv_end_reached");
        tag = (tag << 8) | bytes[pos++];
    }

    const std::size_t length = ReadLength(bytes, pos, end);

    std::unique_ptr<TLV> result = std::make_unique<TLV>();
    result->SetTag(tag);
    if (result->isConstructedTag(result->tag_, result->tagLength_))
        result->scanList(bytes, pos, pos + length, depth + 1);
    else if (length)
        result->contents_ = qv::Buffer(bytes + pos, length);
    node = std::move(result);
    next = pos + length;
}

void TLV::ScanTLVList(const unsigned char *bytes, std::size_t position, std::size_t end)
{
    scanList(bytes, position, end, 1);
}

void TLV::scanList(const unsigned char *bytes, std::size_t position, std::size_t end, int depth)
{
    while (position < end) {
        std::unique_ptr<TLV> child;
        std::size_t next = position;
        scanOne(bytes, position, end, depth, child, next);
        // The same rules as for any appended child.
        if (!contents_.empty())
            QV_THROW(qv::IllegalArgumentException, "stm_err_tlv_structure");
        if (tagLength_ != 0 && !isConstructedTag(tag_, tagLength_))
            QV_THROW(qv::IllegalArgumentException, "stm_err_tlv_constr_bit");
        appendScanned(std::move(child));
        position = next;
    }
}

void TLV::ReadTLVStream(const qv::Buffer &buffer)
{
    if (tagLength_ != 0 || !contents_.empty() || firstChild_)
        QV_THROW(qv::IllegalArgumentException, "stm_err_tlv_not_empty");
    if (buffer.empty())
        return;
    std::unique_ptr<TLV> first;
    std::size_t next = 0;
    scanOne(buffer.data(), 0, buffer.size(), 1, first, next);
    if (next == buffer.size()) {
        tag_ = first->tag_;
        tagLength_ = first->tagLength_;
        contents_.swap(first->contents_);
        firstChild_ = std::move(first->firstChild_);
        lastChild_ = first->lastChild_;
        first->lastChild_ = nullptr;
        nextSibling_ = std::move(first->nextSibling_);
        return;
    }
    appendScanned(std::move(first));
    scanList(buffer.data(), next, buffer.size(), 1);
}

} // namespace util
} // namespace card
