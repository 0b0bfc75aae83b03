node_key <- function(x) {
  if (is.factor(x)) {
    lv <- levels(x)
    num <- suppressWarnings(as.numeric(lv))
    sci <- !is.na(num) & grepl("e", lv, fixed = TRUE) & as.character(num) == lv
    lv[sci] <- node_key(num[sci])
    return(lv[as.integer(x)])
  }
  if (is.numeric(x) && !is.integer(x)) {
    out <- as.character(x)
    whole <- !is.na(x) & is.finite(x) & x == round(x) & abs(x) < 2^53
    out[whole] <- sprintf("%.0f", x[whole] + 0)
    return(out)
  }
  as.character(x)
}
sparse_triplets <- function(M, both = TRUE) {
  if (!methods::is(M, "sparseMatrix") || methods::is(M, "diagonalMatrix") ||
      methods::is(M, "triangularMatrix") || methods::is(M, "RsparseMatrix")) {
    M <- methods::as(methods::as(M, "CsparseMatrix"), "generalMatrix")
  }
  if (methods::is(M, "CsparseMatrix")) {
    i <- M@i + 1L
    j <- rep.int(seq_len(ncol(M)), diff(M@p))
  } else {
    i <- M@i + 1L
    j <- M@j + 1L
  }
  x <- if (methods::.hasSlot(M, "x")) as.numeric(M@x) else rep(1, length(i))
  if (both && methods::is(M, "symmetricMatrix")) {
    off <- i != j
    i0 <- i
    i <- c(i, j[off])
    j <- c(j, i0[off])
    x <- c(x, x[off])
  }
  list(i = i, j = j, x = x)
}
node_positions <- function(L, index, what) {
  n <- nrow(L)
  if (is.logical(index) && length(index) == n && !anyNA(index)) return(which(index))
  if (is.character(index)) {
    pos <- match(index, rownames(L))
  } else if (is.numeric(index) && !anyNA(index) && all(index == round(index))) {
    pos <- as.integer(index)
    pos[pos < 1L | pos > n] <- NA_integer_
  } else {
    pos <- NA_integer_
  }
  if (anyNA(pos) || anyDuplicated(pos)) {
    stop("`", what, "` must be distinct positions or names of the nodes.", call. = FALSE)
  }
  pos
}
laplacian_blocks <- function(L, rows, cols) {
  rows <- node_positions(L, rows, "rows")
  cols <- node_positions(L, cols, "cols")
  e <- sparse_triplets(L, both = TRUE)
  r <- match(e$i, rows)
  c <- match(e$j, cols)
  in_block <- !is.na(r) & !is.na(c)
  rn <- rownames(L)
  cn <- colnames(L)
  Matrix::sparseMatrix(i = r[in_block], j = c[in_block], x = e$x[in_block],
                       dims = c(length(rows), length(cols)),
                       dimnames = list(if (!is.null(rn)) rn[rows], if (!is.null(cn)) cn[cols]))
}
sub_laplacian <- function(L, keep) {
  keep <- node_positions(L, keep, "keep")
  stored_symmetric <- methods::is(L, "symmetricMatrix")
  e <- sparse_triplets(L, both = FALSE)
  r <- match(e$i, keep)
  c <- match(e$j, keep)
  in_block <- !is.na(r) & !is.na(c)
  # one triangle of the block: a matrix stored as symmetric holds each pair
  # once (in either triangle after reordering); a general one holds both
  if (!stored_symmetric) in_block <- in_block & r <= c
  r <- r[in_block]
  c <- c[in_block]
  nm <- rownames(L)
  nm <- if (!is.null(nm)) nm[keep]
  Matrix::sparseMatrix(i = pmin(r, c), j = pmax(r, c), x = e$x[in_block],
                       dims = c(length(keep), length(keep)), symmetric = TRUE,
                       dimnames = list(nm, nm))
}
