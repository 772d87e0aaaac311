#ifndef CARD_UTIL_TLV_H
#define CARD_UTIL_TLV_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "qv/Buffer.h"

namespace card
{
namespace util
{

// A BER-TLV tree. A node owns its first child and its next sibling, so it
// owns its subtree and every node after it on its level. Constructed nodes
// (bit 0x20 of the first tag byte) and tagless containers hold children;
// primitive nodes hold contents. Errors are qv::IllegalArgumentException
// with a fixed error key as description.
class TLV
{
public:
    // Nesting allowed when reading; deeper data is refused rather than
    // scanned recursively without bound.
    static constexpr int MaxDepth = 64;

    TLV();
    explicit TLV(std::uint32_t tag);
    TLV(std::uint32_t tag, const qv::Buffer &contents);
    TLV(const TLV &other);
    TLV &operator=(const TLV &other);
    virtual ~TLV();

    void SetTag(std::uint32_t tag);
    void SetContents(const unsigned char *bytes, std::int32_t length);
    void AppendChild(const TLV &node) { RawAppendChild(node); }

    // This node and its subtree, without its siblings.
    qv::Buffer WriteTLV() const { return RawWriteTLV(); }
    // This node, its subtree and every following sibling with theirs.
    qv::Buffer RawWriteTLVStream() const;
    // The byte count RawWriteTLVStream gives.
    std::size_t encodedLength() const;

    // Reads one node from bytes[position, end); end must lie within the data.
    static void ScanTLV(const unsigned char *bytes, std::size_t position, std::size_t end, std::unique_ptr<TLV> &node,
                        std::size_t &next);
    // Reads the length field at bytes[pos] (one byte, 81 xx or 82 xxxx) and
    // moves pos past it; throws when the field or its value runs past end,
    // or for any other form.
    static std::size_t ReadLength(const unsigned char *bytes, std::size_t &pos, std::size_t end);
    // Reads nodes up to end and appends each as a child.
    void ScanTLVList(const unsigned char *bytes, std::size_t position, std::size_t end);
    // Fills an empty node: one node covering the whole buffer is taken over,
    // anything else becomes the children of this tagless node.
    void ReadTLVStream(const qv::Buffer &buffer);

    std::uint32_t getTag() const noexcept { return tag_; }
    int getTagLength() const noexcept { return tagLength_; }
    const qv::Buffer &getContents() const noexcept { return contents_; }
    const TLV *getFirstChild() const noexcept { return firstChild_.get(); }
    const TLV *getNextSibling() const noexcept { return nextSibling_.get(); }

    void swap(TLV &other) noexcept;

protected:
    void RawAppendChild(const TLV &node);
    qv::Buffer RawWriteTLV() const;

private:
    struct NoSiblings {
    };
    TLV(const TLV &other, NoSiblings);

    bool isConstructedTag(std::uint32_t tag, int tagLength) const noexcept;
    std::size_t contentLength() const;
    std::size_t nodeLength() const;
    void checkWritable() const;
    void writeNode(unsigned char *out, std::size_t &pos) const;
    void writeChain(unsigned char *out, std::size_t &pos) const;
    void appendScanned(std::unique_ptr<TLV> node) noexcept;
    void scanList(const unsigned char *bytes, std::size_t position, std::size_t end, int depth);
    static void scanOne(const unsigned char *bytes, std::size_t position, std::size_t end, int depth,
                        std::unique_ptr<TLV> &node, std::size_t &next);
    static std::unique_ptr<TLV> copyChain(const TLV *first, TLV *&last);
    static void destroyChain(std::unique_ptr<TLV> root) noexcept;

    std::uint32_t tag_ = 0;
    int tagLength_ = 0;
    qv::Buffer contents_;
    std::unique_ptr<TLV> nextSibling_;
    std::unique_ptr<TLV> firstChild_;
    TLV *lastChild_ = nullptr; // the tail of the child chain, for appends
};

} // namespace util
} // namespace card

#endif
