// Nonterminal numbers of the grammar.  Each names one rule; DFA i of the
// grammar tables has number 256 + i.  The compiler dispatches on these
// numbers and walks children by position, so they must not change.
#pragma once

namespace quelm {

constexpr int single_input = 256;
constexpr int file_input = 257;
constexpr int eval_input = 258;
constexpr int funcdef = 259;
constexpr int parameters = 260;
constexpr int varargslist = 261;
constexpr int fpdef = 262;
constexpr int fplist = 263;
constexpr int stmt = 264;
constexpr int simple_stmt = 265;
constexpr int small_stmt = 266;
constexpr int expr_stmt = 267;
constexpr int print_stmt = 268;
constexpr int del_stmt = 269;
constexpr int pass_stmt = 270;
constexpr int flow_stmt = 271;
constexpr int break_stmt = 272;
constexpr int continue_stmt = 273;
constexpr int return_stmt = 274;
constexpr int raise_stmt = 275;
constexpr int import_stmt = 276;
constexpr int dotted_name = 277;
constexpr int global_stmt = 278;
constexpr int exec_stmt = 279;
constexpr int compound_stmt = 280;
constexpr int if_stmt = 281;
constexpr int while_stmt = 282;
constexpr int for_stmt = 283;
constexpr int try_stmt = 284;
constexpr int except_clause = 285;
constexpr int suite = 286;
constexpr int test = 287;
constexpr int and_test = 288;
constexpr int not_test = 289;
constexpr int comparison = 290;
constexpr int comp_op = 291;
constexpr int expr = 292;
constexpr int xor_expr = 293;
constexpr int and_expr = 294;
constexpr int shift_expr = 295;
constexpr int arith_expr = 296;
constexpr int term = 297;
constexpr int factor = 298;
constexpr int power = 299;
constexpr int atom = 300;
constexpr int lambdef = 301;
constexpr int trailer = 302;
constexpr int subscriptlist = 303;
constexpr int subscript = 304;
constexpr int sliceop = 305;
constexpr int exprlist = 306;
constexpr int testlist = 307;
constexpr int dictmaker = 308;
constexpr int classdef = 309;
constexpr int arglist = 310;
constexpr int argument = 311;

/// Number of nonterminals (256 .. 256 + N_NONTERMINALS - 1).
constexpr int N_NONTERMINALS = 56;

}  // namespace quelm
