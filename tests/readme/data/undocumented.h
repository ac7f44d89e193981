#ifndef UNDOCUMENTED_H
#define UNDOCUMENTED_H

/*!
    \brief A documented class with one member left without a doc comment.
*/
class Documented
{
public:
    //! Documented.
    int documented() const;
    int undocumented() const;
};

#endif
